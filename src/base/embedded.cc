/*
 * Finds a path by linear search through EmbeddedFiles, or nullopt.
 */
#include "base/embedded.h"

namespace base {

std::optional<std::string_view> FindEmbedded(std::string_view path) {
  for (const auto& f : EmbeddedFiles()) {
    if (path == f.path) return f.bytes();
  }
  return std::nullopt;
}

}  // namespace base
