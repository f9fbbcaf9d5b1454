#include "backup/transfer.h"

#include "upstream/endpoints.h"

namespace backup::internal {

std::string JoinPath(const std::string& dir, const std::string& name) {
  return upstream::JoinPaths({dir, name});
}

base::Result<std::string> FileInFolder(const std::string& dir, const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    return {{}, base::Error("refused file name \"" + name + "\": it must name a file in " + dir)};
  }
  return {JoinPath(dir, name), {}};
}

}  // namespace backup::internal
