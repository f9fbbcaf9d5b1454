// Files beside the executable (or in the folder the environment names instead).
#pragma once

#include <string>

#include "base/env.h"

namespace store {

// The path of `name` in the folder of the program's files (env.paths.data_dir, by default
// the running executable's folder with symbolic links resolved). Logs "<path> is not found"
// when nothing exists there, and returns the path all the same. Raises a fault when the
// executable's own path cannot be determined.
std::string BasePath(const base::Env& env, const std::string& name);

// The path of `name` in that folder, like BasePath but without the existence check and its
// log line.
std::string QuietPath(const base::Env& env, const std::string& name);

// That folder, without the existence check.
std::string ExecutableDir(const base::Env& env);

}  // namespace store
