// Internal helpers of the backup module.
#pragma once

#include <string>

#include "base/error.h"

namespace backup::internal {

// The path of the file `name` directly inside dir. Refused when name is no plain file name
// (a "/", a NUL, "." or ".."): a name built from a setting never leaves the folder.
base::Result<std::string> FileInFolder(const std::string& dir, const std::string& name);

}  // namespace backup::internal
