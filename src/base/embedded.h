// Files built into the executable (the console tree under "html/"). The table is generated
// at build time (cmake/embed.cmake) and linked from the dorvik_html library.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace base {

struct EmbeddedFile {
  const char* path;   // "html/index.html"
  const char* begin;  // bytes [begin, end)
  const char* end;

  std::string_view bytes() const { return {begin, size_t(end - begin)}; }
};

std::span<const EmbeddedFile> EmbeddedFiles();

// The file stored under exactly this path, if any.
std::optional<std::string_view> FindEmbedded(std::string_view path);

}  // namespace base
