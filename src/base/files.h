// Whole-file reads and atomic whole-file replacement.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Reads the whole file. The error text names the path, e.g.
// "open /x/settings.json: no such file or directory".
Result<std::string> ReadFile(const std::string& path);

// Replaces path with bytes: writes a sibling temp file, fsyncs it, renames it over path and
// fsyncs the folder. A reader sees the whole old content or the whole new content, never a
// mix, and a crash at any point leaves one of the two. A new file gets `mode` (before the
// umask); an existing file keeps its permission bits. On error the target is untouched and
// the temp file removed.
Error ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode);

// Test seam: called after the temp file is complete and before the rename. Returning an
// error makes ReplaceFile fail there, as a crash at that point would. nullptr to clear.
void SetBeforeRenameHookForTest(std::function<Error(const std::string& temp_path)> hook);

// The text of errno in the style used by log lines ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace base
