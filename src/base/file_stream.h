// Files that transfers stream into or out of, a piece at a time.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// "open <path>: <why>" and friends, in the style of the log lines.
Error PathError(const std::string& op, const std::string& path, int err);

// A file a download is written into. Open() truncates or creates it and gives it exactly
// `mode`, also when the file was already there (dumps hold patient data: 0600).
// Write() keeps the first error; Finish() flushes it to stable storage and closes it.
// While the data arrives, each completed 8 MiB window is handed to the disk and the one
// before it waited for, so writing to disk overlaps the transfer, dirty pages stay bounded
// and the final flush of a multi-gigabyte dump is short.
class FileSink {
 public:
  FileSink() = default;
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  Error Open(const std::string& path, mode_t mode);
  bool Write(std::string_view bytes);  // false on error (see error())
  Error Finish();                      // fsync and close; the first error of all
  // Hands the rest to the disk without waiting and closes: SyncFile() later makes it durable,
  // so the flush can overlap other work (the upload of the same file).
  Error CloseStartingWriteback();
  void Close();  // close without flushing (after a failure)
  const Error& error() const { return error_; }
  bool open() const { return fd_ >= 0; }

 private:
  void StartWriteback();

  std::string path_;
  int fd_ = -1;
  Error error_;
  off_t written_ = 0;  // bytes written so far
  off_t flushed_ = 0;  // bytes handed to the disk so far
};

// A file a request body is read from.
class FileSource {
 public:
  FileSource() = default;
  ~FileSource();
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  Error Open(const std::string& path);
  // Up to `size` bytes into buffer: their count, 0 at the end, -1 on error (see error()).
  long long Read(char* buffer, std::size_t size);
  // Appends everything from here to the end to `out`.
  Error ReadRest(std::string& out);
  // Moves to where the last `bytes` bytes begin (to the start of a shorter file).
  Error SeekToLast(off_t bytes);
  // The open file's status (fstat), so it belongs to the bytes read even when the path is
  // replaced meanwhile.
  Error Stat(struct stat& st) const;
  const Error& error() const { return error_; }

 private:
  std::string path_;
  int fd_ = -1;
  Error error_;
};

// Flushes a file to stable storage (fsync).
Error SyncFile(const std::string& path);

}  // namespace base
