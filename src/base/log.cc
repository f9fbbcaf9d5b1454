#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/clock.h"

namespace base {
namespace {

base::Mutex g_log_mu;
std::unique_ptr<LogOutput> g_output GUARDED_BY(g_log_mu);  // null means stderr

// Gives the bytes written; fewer than data.size() when a write failed (a full disk).
size_t WriteBestEffort(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the rest of a log line that cannot be written is lost; nothing better to do
    }
    done += size_t(n);
  }
  return done;
}

std::string RotatedName(const std::filesystem::path& path,
                        std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d.%03lld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(ms));
  return path.stem().string() + "-" + stamp + path.extension().string();
}

}  // namespace

RotatingFile::RotatingFile(Options options) : options_(std::move(options)) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFile::OpenLocked() {
  fd_ = ::open(options_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  size_ = 0;
  if (fd_ < 0) return;
  struct stat st {};
  if (::fstat(fd_, &st) == 0) size_ = std::uintmax_t(st.st_size);
}

void RotatingFile::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  auto now = std::chrono::system_clock::now();
  std::filesystem::path target = options_.path.parent_path() / RotatedName(options_.path, now);
  std::error_code ec;
  std::filesystem::rename(options_.path, target, ec);
  PruneLocked();
  OpenLocked();
}

void RotatingFile::PruneLocked() {
  namespace fs = std::filesystem;
  fs::path dir = options_.path.parent_path();
  if (dir.empty()) dir = ".";
  std::string prefix = options_.path.stem().string() + "-";
  std::string ext = options_.path.extension().string();
  std::vector<fs::path> rotated;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    // stem-YYYY-MM-DDThh-mm-ss.mmm.ext: the stamp is 23 characters.
    if (name.size() == prefix.size() + 23 + ext.size() && name.starts_with(prefix) &&
        name.ends_with(ext)) {
      rotated.push_back(entry.path());
    }
  }
  // Stamps sort by time, newest last.
  std::sort(rotated.begin(), rotated.end());
  auto now = fs::file_time_type::clock::now();
  auto max_age = std::chrono::hours(24) * options_.max_age_days;
  for (size_t i = 0; i < rotated.size(); ++i) {
    bool too_many = rotated.size() - i > size_t(options_.max_backups);
    auto mtime = fs::last_write_time(rotated[i], ec);
    bool too_old = !ec && options_.max_age_days > 0 && now - mtime > max_age;
    if (too_many || too_old) fs::remove(rotated[i], ec);
  }
}

void RotatingFile::Write(std::string_view line) {
  base::MutexLock lock(mu_);
  if (fd_ < 0) OpenLocked();
  if (fd_ >= 0 && size_ > 0 && size_ + line.size() > options_.max_bytes) RotateLocked();
  if (fd_ < 0) return;
  if (cut_) {
    // The last line was cut by a failed write: end it, so this one starts a line of its own.
    if (WriteBestEffort(fd_, "\n") != 1) return;
    size_ += 1;
    cut_ = false;
  }
  size_t written = WriteBestEffort(fd_, line);
  size_ += written;
  cut_ = written > 0 && written < line.size();
}

void SetLogOutput(std::unique_ptr<LogOutput> output) {
  base::MutexLock lock(g_log_mu);
  g_output = std::move(output);
}

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += '\t';
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          AppendHexByte(out, c);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

void LogLine(std::string_view message) {
  // One message is one line: a line end inside it (from request data, say) could forge
  // a line of its own.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line = FormatDisplay(std::chrono::system_clock::now());
  line += ' ';
  line += EscapeControl(message);
  line += '\n';
  base::MutexLock lock(g_log_mu);
  if (g_output) {
    g_output->Write(line);
  } else {
    WriteBestEffort(STDERR_FILENO, line);
  }
}

void Stdout(std::string_view line) {
  static base::Mutex mu;
  base::MutexLock lock(mu);
  std::string text(line);
  if (text.empty() || text.back() != '\n') text += '\n';
  std::fflush(stdout);  // keep order with anything printed through stdio
  WriteBestEffort(STDOUT_FILENO, text);
}

}  // namespace base
