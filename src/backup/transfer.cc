/*
 * Builds the path only after rejecting a name that is empty, ".", "..", or holds a slash or NUL.
 */
#include "backup/transfer.h"

#include "base/path.h"

namespace backup::internal {

base::Result<std::string> FileInFolder(const std::string& dir, const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    return {{}, base::Error("refused file name \"" + name + "\": it must name a file in " + dir)};
  }
  return {base::JoinPaths({dir, name}), {}};
}

}  // namespace backup::internal
