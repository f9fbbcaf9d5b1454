// Internal helpers of the backup module.
#pragma once

#include <string>

namespace backup::internal {

// filepath.Join of a folder and a name: empty parts left out, the result cleaned.
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace backup::internal
