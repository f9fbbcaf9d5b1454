// Files beside the executable.
#pragma once

#include <string>

namespace store {

// The path of `name` in the folder of the running executable (symbolic links resolved).
// Logs "<path> is not found" when nothing exists there, and returns the path all the same.
// Raises a fault when the executable's own path cannot be determined.
std::string BasePath(const std::string& name);

// The path of `name` beside the executable, like BasePath but without the existence check
// and its log line.
std::string QuietPath(const std::string& name);

// The executable's folder, without the existence check.
std::string ExecutableDir();

// Tests: place BasePath files in `dir` instead ("" restores the executable's folder).
void SetBaseDirForTest(const std::string& dir);

}  // namespace store
