// Whole-file reads and atomic whole-file replacement.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace base {

// Reads the whole file. The error text names the path, e.g.
// "open /x/settings.json: no such file or directory".
Result<std::string> ReadFile(const std::string& path);
// As ReadFile, and sets *modified to the file's modification time. The time is taken from the
// open file, so it belongs to the bytes read even when the file is replaced meanwhile.
Result<std::string> ReadFile(const std::string& path, SysTime* modified);

// The file-system operations that tests make fail, to prove that a failure at that point
// (a crash, a full disk) loses nothing. The real one calls the system; it is thread-safe and
// never changes, so one instance serves the whole process (RealFileSystem).
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // rename(2). The error reads "rename <from> <to>: <errno text>".
  virtual Error Rename(const std::string& from, const std::string& to);
};
FileSystem& RealFileSystem();

// Replaces path with bytes: writes a sibling temp file, fsyncs it, renames it over path and
// fsyncs the folder (the rename through `fs`). A reader sees the whole old content or the whole new
// content, never a mix, and a crash at any point leaves one of the two. A new file gets `mode`
// (before the umask); an existing file keeps its permission bits. On error the target is untouched
// and the temp file removed.
enum class ExistingMode { kKeep, kReplace };
// With ExistingMode::kReplace the file ends with exactly `mode`, whatever it had (a file of
// secrets must not stay readable by others because it once was).
Error ReplaceFile(FileSystem& fs, const std::string& path, std::string_view bytes, mode_t mode,
                  ExistingMode existing = ExistingMode::kKeep);

// Renames from to `to` only when nothing is at `to`; an existing file is never replaced
// ("rename <from> <to>: file exists"). Where the file system cannot refuse atomically,
// the check and the rename are two steps.
Error RenameNoReplace(const std::string& from, const std::string& to);

// The text of errno in the style used by log lines ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace base
