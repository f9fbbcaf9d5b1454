// Shared test helpers: temp folders, waiting on conditions, capturing the process log,
// an instant clock, and placing the files beside the executable in a temp folder.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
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

// BasePath files go to a temp folder for the fixture's lifetime; the process log is
// captured; the default clock does not really sleep.
class StoreFixture {
 public:
  StoreFixture();
  ~StoreFixture();
  TempDir dir;
  LogCapture log;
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

}  // namespace testing_support
