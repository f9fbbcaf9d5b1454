/*
 * Implements the shared test helpers. TempDir creates a unique folder with mkdtemp and deletes it
 * recursively when destroyed, and WaitFor polls every 5 ms until a deadline stretched by Scaled.
 * LogCapture installs a CaptureOutput as the process log output. Both share one mutex-guarded line
 * list through a shared_ptr, and readers copy that list under the lock. FaultyFileSystem consults
 * an injectable refusal before handing each rename to base::FileSystem, and FakeClock's time moves
 * only through Sleep and Advance.
 */
#include "support/testing.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/time_scale.h"

namespace testing_support {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "dorvik-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX inside the buffer, so afterwards tmpl holds the created
  // path. A failure throws, so no TempDir exists without its folder.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& bytes) const {
  // Creating the parent folders first lets a name such as "backup/file" be written into a
  // subfolder that does not exist yet.
  std::filesystem::create_directories(std::filesystem::path(Join(name)).parent_path());
  std::ofstream(Join(name), std::ios::binary) << bytes;
}

std::string TempDir::Read(const std::string& name) const {
  std::ifstream in(Join(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TempDir::Exists(const std::string& name) const { return std::filesystem::exists(Join(name)); }

std::vector<std::string> FileNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + Scaled(deadline);
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return predicate();
}

struct LogCapture::Shared {
  mutable base::Mutex mu;
  std::vector<std::string> lines GUARDED_BY(mu);
};

namespace {
class CaptureOutput final : public base::LogOutput {
 public:
  explicit CaptureOutput(std::shared_ptr<LogCapture::Shared> s) : s_(std::move(s)) {}
  void Write(std::string_view line) override;

 private:
  std::shared_ptr<LogCapture::Shared> s_;
};
}  // namespace

void CaptureOutput::Write(std::string_view line) {
  base::MutexLock lock(s_->mu);
  s_->lines.emplace_back(line);
}

LogCapture::LogCapture() : shared_(std::make_shared<Shared>()) {
  base::SetLogOutput(std::make_unique<CaptureOutput>(shared_));
}

LogCapture::~LogCapture() { base::SetLogOutput(nullptr); }

std::vector<std::string> LogCapture::Lines() const {
  base::MutexLock lock(shared_->mu);
  return shared_->lines;
}

std::string LogCapture::Text() const {
  std::string out;
  for (const auto& l : Lines()) out += l;
  return out;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (auto l : Lines()) {
    // The prefix "YYYY/MM/DD hh:mm:ss " is 10 + 1 + 8 + 1 = 20 characters. A line shorter than
    // that is kept whole.
    if (l.size() >= 20) l = l.substr(20);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    out.push_back(l);
  }
  return out;
}

bool LogCapture::Contains(const std::string& needle) const {
  return Text().find(needle) != std::string::npos;
}

void FaultyFileSystem::FailRenames(Refusal refuse) {
  base::MutexLock lock(mu_);
  refuse_ = std::move(refuse);
}

base::Error FaultyFileSystem::Rename(const std::string& from, const std::string& to) {
  Refusal refuse;
  {
    // The refusal is copied under the lock and called outside it, so mu_ is not held while the
    // callback runs.
    base::MutexLock lock(mu_);
    refuse = refuse_;
  }
  // A non-zero errno from the refusal becomes an error shaped "rename FROM TO: text", and the real
  // rename is skipped. Zero, or no refusal at all, falls through to base::FileSystem.
  if (const int err = refuse ? refuse(from, to) : 0) {
    return base::Error("rename " + from + " " + to + ": " + base::ErrnoText(err));
  }
  return base::FileSystem::Rename(from, to);
}

base::SysTime FakeClock::Now() {
  base::MutexLock lock(mu_);
  return now_;
}

void FakeClock::Sleep(std::chrono::nanoseconds d) {
  {
    base::MutexLock lock(mu_);
    now_ += std::chrono::duration_cast<base::SysTime::duration>(d);
    slept_ += d;
  }
  ++sleeps_;
  std::this_thread::yield();
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  base::MutexLock lock(mu_);
  now_ += std::chrono::duration_cast<base::SysTime::duration>(d);
}

std::chrono::nanoseconds FakeClock::slept() const {
  base::MutexLock lock(mu_);
  return slept_;
}

const std::string& SelfExecutableBytes() {
  // A function-local static: the copy through a TempDir happens on the first call only, and every
  // later call returns the same string.
  static const std::string bytes = [] {
    TempDir d;
    std::filesystem::copy_file("/proc/self/exe", d.Join("self"));
    return d.Read("self");
  }();
  return bytes;
}

}  // namespace testing_support
