// Internal helpers of the backup module: files that transfers stream into or out of.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace backup::internal {

// "open <path>: <why>" and friends, in the style of the log lines.
base::Error PathError(const std::string& op, const std::string& path, int err);

// A file a download is written into. Open() truncates or creates it (mode before the umask).
// Write() keeps the first error; Finish() flushes it to stable storage and closes it.
class FileSink {
 public:
  FileSink() = default;
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  base::Error Open(const std::string& path, mode_t mode);
  bool Write(std::string_view bytes);  // false on error (see error())
  base::Error Finish();                // fsync and close; the first error of all
  void Close();                        // close without flushing (after a failure)
  const base::Error& error() const { return error_; }
  bool open() const { return fd_ >= 0; }

 private:
  std::string path_;
  int fd_ = -1;
  base::Error error_;
};

// A file a request body is read from.
class FileSource {
 public:
  FileSource() = default;
  ~FileSource();
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  base::Error Open(const std::string& path);
  // Up to `size` bytes into buffer: their count, 0 at the end, -1 on error (see error()).
  long long Read(char* buffer, std::size_t size);
  const base::Error& error() const { return error_; }

 private:
  std::string path_;
  int fd_ = -1;
  base::Error error_;
};

// filepath.Join of a folder and a name: empty parts left out, the result cleaned.
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace backup::internal
