/*
 * Stream files through raw descriptors. FileSink keeps the first error it meets and refuses every
 * later write, so Finish reports that one error. As data arrives, each time 8 MiB or more are
 * pending, StartWriteback asks the kernel to start writing the new range and waits for the window
 * before it. A sink ends either with Finish, which fsyncs and closes, or with
 * CloseStartingWriteback, which starts the flush without waiting and leaves durability to a later
 * SyncFile. FileSource retries interrupted reads and records a failed read in error().
 */
#include "base/file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace base {
namespace {

// 8 MiB: the amount that may pend before writeback starts, and the size of the window waited for
// behind it.
constexpr off_t kWritebackWindow = 8 << 20;

}  // namespace

Error PathError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + ErrnoText(err));
}

FileSink::~FileSink() { Close(); }

Error FileSink::Open(const std::string& path, mode_t mode) {
  // Closing first lets one sink be opened again; the error and both counters start over for the
  // new file.
  Close();
  path_ = path;
  error_ = {};
  written_ = flushed_ = 0;
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd_ < 0) {
    error_ = PathError("open", path, errno);
  } else if (::fchmod(fd_, mode) != 0) {
    // A leftover file of that name keeps its mode through open(); a dump must not.
    error_ = PathError("chmod", path, errno);
    // The descriptor is dropped, so open() is false and error() holds the chmod failure.
    Close();
  }
  return error_;
}

bool FileSink::Write(std::string_view bytes) {
  // Once an error is kept, nothing more is written.
  if (error_ || fd_ < 0) return false;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = PathError("write", path_, errno);
      return false;
    }
    bytes.remove_prefix(std::size_t(n));
    written_ += n;
  }
  // Trace: at written_ 8 MiB and flushed_ 0, writeback of [0, 8 MiB) starts without any wait. At
  // 16 MiB, the wait on [0, 8 MiB) comes first, then [8, 16 MiB) starts.
  if (written_ - flushed_ >= kWritebackWindow) StartWriteback();
  return true;
}

void FileSink::StartWriteback() {
  // Failures here only lose the overlap: Finish() still flushes everything.
  if (flushed_ >= kWritebackWindow) {
    static_cast<void>(::sync_file_range(
        fd_, flushed_ - kWritebackWindow, kWritebackWindow,
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER));
  }
  // Only starts the write of the pending range and returns. flushed_ then counts this range as
  // handed over.
  static_cast<void>(::sync_file_range(fd_, flushed_, written_ - flushed_, SYNC_FILE_RANGE_WRITE));
  flushed_ = written_;
}

Error FileSink::Finish() {
  // The descriptor is already closed, after Close or a failed Open: the kept error is returned
  // unchanged.
  if (fd_ < 0) return error_;
  if (!error_ && ::fsync(fd_) != 0) error_ = PathError("sync", path_, errno);
  if (::close(fd_) != 0 && !error_) error_ = PathError("close", path_, errno);
  fd_ = -1;
  return error_;
}

Error FileSink::CloseStartingWriteback() {
  if (fd_ < 0) return error_;
  // Offset 0 with length 0 covers the whole file. This starts writeback of everything and waits
  // for none of it.
  if (!error_) static_cast<void>(::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE));
  if (::close(fd_) != 0 && !error_) error_ = PathError("close", path_, errno);
  fd_ = -1;
  return error_;
}

// fsync also works on a read-only descriptor and flushes pages written through another one.
Error SyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  Error err;
  if (::fsync(fd) != 0) err = PathError("sync", path, errno);
  ::close(fd);
  return err;
}

// Drops the descriptor without any flush. error_ is kept.
void FileSink::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

Error FileSource::Open(const std::string& path) {
  path_ = path;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) error_ = PathError("open", path, errno);
  return error_;
}

long long FileSource::Read(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error_ = PathError("read", path_, errno);
    // Returns 0 at end of file, or -1 with error_ set.
    return n;
  }
}

Error FileSource::ReadRest(std::string& out) {
  char buffer[65536];
  for (;;) {
    long long n = Read(buffer, sizeof buffer);
    // On error, out keeps the bytes appended before the failure.
    if (n < 0) return error_;
    if (n == 0) return {};
    out.append(buffer, std::size_t(n));
  }
}

Error FileSource::SeekToLast(off_t bytes) {
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  // Example: with a 100-byte file, 30 seeks to 70, and 200 seeks to 0.
  if (end < 0 || ::lseek(fd_, end > bytes ? end - bytes : 0, SEEK_SET) < 0) {
    return PathError("seek", path_, errno);
  }
  return {};
}

Error FileSource::Stat(struct stat& st) const {
  if (::fstat(fd_, &st) != 0) return PathError("stat", path_, errno);
  return {};
}

}  // namespace base
