#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/mutex.h"

namespace base {
namespace {

base::Mutex g_hook_mu;
std::function<Error(const std::string&)> g_before_rename GUARDED_BY(g_hook_mu);
std::atomic<unsigned> g_temp_counter{0};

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

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, Error("open " + path + ": " + ErrnoText(errno))};
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return {{}, Error("read " + path + ": " + ErrnoText(err))};
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return {std::move(out), {}};
}

Error ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
  // Keep the permissions of an existing file; a new one gets mode & ~umask via open().
  struct stat st {};
  bool exists = ::stat(path.c_str(), &st) == 0;
  // Unique per process and call, so two writers never share a temp file.
  std::string temp = path + ".tmp-" + std::to_string(::getpid()) + "-" +
                     std::to_string(g_temp_counter.fetch_add(1));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error("open " + temp + ": " + ErrnoText(errno));
  if (exists) ::fchmod(fd, st.st_mode & 07777);
  Error err = WriteAll(fd, bytes);
  if (!err && ::fsync(fd) != 0) err = Error("fsync " + temp + ": " + ErrnoText(errno));
  if (::close(fd) != 0 && !err) err = Error("close " + temp + ": " + ErrnoText(errno));
  if (!err) {
    base::MutexLock lock(g_hook_mu);
    if (g_before_rename) err = g_before_rename(temp);
  }
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) {
    err = Error("rename " + temp + " " + path + ": " + ErrnoText(errno));
  }
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  int dfd = ::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

void SetBeforeRenameHookForTest(std::function<Error(const std::string&)> hook) {
  base::MutexLock lock(g_hook_mu);
  g_before_rename = std::move(hook);
}

}  // namespace base
