#include "backup/transfer.h"

#include "upstream/endpoints.h"

namespace backup::internal {

std::string JoinPath(const std::string& dir, const std::string& name) {
  return upstream::JoinPaths({dir, name});
}

}  // namespace backup::internal
