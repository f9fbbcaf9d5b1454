// Shared test helpers: temp folders, waiting on conditions, capturing the process log,
// an instant clock, and the test environment (files in a temp folder, fake clock, renames
// that fail on demand).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/mutex.h"

namespace testing_support {

// A fresh folder under the system temp folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) const;
  std::string Read(const std::string& name) const;
  bool Exists(const std::string& name) const;

 private:
  std::string path_;
};

// The names in `folder`, sorted.
std::vector<std::string> FileNames(const std::string& folder);

// Polls predicate until it holds or the deadline times kTimeScale passes; returns if it held.
bool WaitFor(const std::function<bool()>& predicate,
             std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Routes the process log into memory for its lifetime (lines keep their prefix).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;
  std::string Text() const;
  // Lines without their "YYYY/MM/DD hh:mm:ss " prefix and line end.
  std::vector<std::string> Messages() const;
  bool Contains(const std::string& needle) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The bytes of the running test program: a complete ELF executable for this machine.
const std::string& SelfExecutableBytes();

// A clock whose Sleep advances its own time at once (and counts the calls).
class FakeClock final : public base::Clock {
 public:
  base::SysTime Now() override;
  void Sleep(std::chrono::nanoseconds d) override;
  void Advance(std::chrono::nanoseconds d);
  int sleeps() const { return sleeps_.load(); }
  std::chrono::nanoseconds slept() const;

 private:
  mutable base::Mutex mu_;
  base::SysTime now_ GUARDED_BY(mu_) = base::SysTime(std::chrono::seconds(1'700'000'000));
  std::chrono::nanoseconds slept_ GUARDED_BY(mu_){0};
  std::atomic<int> sleeps_{0};
};

// A file system whose renames fail on demand: a crash or a full disk at that point.
class FaultyFileSystem final : public base::FileSystem {
 public:
  // Asked before each rename: a non-zero errno value makes that rename fail with it, as the
  // system's rename would. nullptr (the start): every rename runs.
  using Refusal = std::function<int(const std::string& from, const std::string& to)>;
  void FailRenames(Refusal refuse);

  base::Error Rename(const std::string& from, const std::string& to) override;

 private:
  base::Mutex mu_;
  Refusal refuse_ GUARDED_BY(mu_);
};

// The environment of one test: the program's files in a fresh temp folder, a FakeClock (so
// waits take no time), a FaultyFileSystem, podman and the limits as in the program. Set
// `env.programs` and `env.paths.executable` before the code under test runs.
class TestEnv {
 public:
  TempDir dir;
  FakeClock clock;
  FaultyFileSystem files;
  base::Env env{clock, files, {dir.path(), ""}};
};

// A TestEnv whose process log is captured.
class StoreFixture : public TestEnv {
 public:
  LogCapture log;
};

}  // namespace testing_support
