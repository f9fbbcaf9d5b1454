/*
 * Read a file whole, and replace or rename one without ever leaving a half-written file.
 * ReplaceFile writes a temp file beside the target, fsyncs it, renames it through the FileSystem
 * seam and fsyncs the folder. On any failure before the rename finishes, the temp file is deleted.
 * RenameNoReplace asks the kernel to refuse an existing target. Only when the kernel or file
 * system cannot do that does it fall back to an lstat check followed by rename.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/file_stream.h"

namespace base {
namespace {

// Together with the process id, this gives each ReplaceFile call its own temp name.
std::atomic<unsigned> g_temp_counter{0};

// Loops over short writes and retries EINTR. The error text names no path.
Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(ErrnoText(errno));
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

// Examples: "a/b" gives "a", "/x" gives "/", "x" gives ".".
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // "No such file or directory" becomes "no such file or directory".
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<std::string> ReadFile(const std::string& path) { return ReadFile(path, nullptr); }

Result<std::string> ReadFile(const std::string& path, SysTime* modified) {
  FileSource source;
  if (Error err = source.Open(path)) return {{}, err};
  if (modified) {
    struct stat st {};
    // The time comes from the open descriptor, before any byte is read.
    if (Error err = source.Stat(st)) return {{}, err};
    *modified = ToSysTime(st.st_mtim);
  }
  std::string out;
  if (Error err = source.ReadRest(out)) return {{}, err};
  return {std::move(out), {}};
}

Error FileSystem::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return Error("rename " + from + " " + to + ": " + ErrnoText(errno));
}

FileSystem& RealFileSystem() {
  // Constructed on first use; it holds no state.
  static FileSystem fs;
  return fs;
}

Error ReplaceFile(FileSystem& fs, const std::string& path, std::string_view bytes, mode_t mode,
                  ExistingMode existing) {
  // Keep the permissions of an existing file; a new one gets mode & ~umask via open().
  struct stat st {};
  // Used only with kKeep, to copy the old permission bits.
  bool exists = ::stat(path.c_str(), &st) == 0;
  // Unique per process and call, so two writers never share a temp file.
  std::string temp = path + ".tmp-" + std::to_string(::getpid()) + "-" +
                     std::to_string(g_temp_counter.fetch_add(1));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error("open " + temp + ": " + ErrnoText(errno));
  // kReplace forces exactly `mode`. kKeep copies the old bits onto the temp file, so the rename
  // carries them over.
  if (existing == ExistingMode::kReplace) {
    // Also when a stale temp file of that name was there: open() kept its mode.
    if (::fchmod(fd, mode) != 0) {
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return Error("chmod " + temp + ": " + ErrnoText(err));
    }
  } else if (exists) {
    ::fchmod(fd, st.st_mode & 07777);
  }
  Error err = WriteAll(fd, bytes);
  if (!err && ::fsync(fd) != 0) err = Error("fsync " + temp + ": " + ErrnoText(errno));
  if (::close(fd) != 0 && !err) err = Error("close " + temp + ": " + ErrnoText(errno));
  // The rename goes through fs, so tests can make it fail. Until it succeeds, the target is
  // untouched.
  if (!err) err = fs.Rename(temp, path);
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  // Makes the rename itself durable. Failure is ignored, since the new content is already in
  // place.
  int dfd = ::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Error RenameNoReplace(const std::string& from, const std::string& to) {
  auto fail = [&](int err) { return Error("rename " + from + " " + to + ": " + ErrnoText(err)); };
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL (no file-system support) and ENOSYS (no such call) lead to the fallback. Other errors,
  // including EEXIST, are final.
  if (errno != EINVAL && errno != ENOSYS) return fail(errno);
  struct stat st {};
  // lstat, so a dangling symbolic link also counts as existing.
  if (::lstat(to.c_str(), &st) == 0) return fail(EEXIST);
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace base
