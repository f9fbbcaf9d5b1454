// The process log.
//
// Every diagnostic line goes through Log/Logf/LogLine: "YYYY/MM/DD hh:mm:ss " in the
// process-wide zone (base/clock.h), then the message, then a line end when the message
// has none. Lines are handed to the output whole under one lock, so they never interleave.
// Until SetLogOutput is called, lines go to standard error.
//
// Standard-output diagnostics (Stdout) carry no prefix and are flushed line by line, so
// they survive a kill even when redirected to a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/mutex.h"

namespace base {

// A sink for whole log lines. Write is called under the process log's lock.
class LogOutput {
 public:
  virtual ~LogOutput() = default;
  virtual void Write(std::string_view line) = 0;
};

// A log file that is opened (or created) at the first write and set aside under a stamped
// name when the next write would take it past max_bytes. A line that a failed write (a full
// disk) cut short is ended before the next line is written. Rotated names are
// "<stem>-YYYY-MM-DDThh-mm-ss.mmm<ext>" in UTC, in the same folder. After each rotation
// rotated files beyond max_backups (newest kept) or older than max_age_days are deleted.
// Thread-safe on its own (it has its own lock), so it can be shared.
class RotatingFile final : public LogOutput {
 public:
  struct Options {
    std::filesystem::path path = "console.log";
    std::uintmax_t max_bytes = 20ull * 1024 * 1024;
    int max_backups = 3;
    int max_age_days = 28;
  };
  explicit RotatingFile(Options options);
  ~RotatingFile() override;
  void Write(std::string_view line) override;

 private:
  void OpenLocked() REQUIRES(mu_);
  void RotateLocked() REQUIRES(mu_);
  void PruneLocked() REQUIRES(mu_);

  Options options_;
  base::Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  std::uintmax_t size_ GUARDED_BY(mu_) = 0;
  bool cut_ GUARDED_BY(mu_) = false;  // the last line was written only in part
};

// Replaces the output of the process log; the old output is destroyed. Pass nullptr for
// standard error.
void SetLogOutput(std::unique_ptr<LogOutput> output);

// Writes one process-log line (the prefix is added here). Control characters in the
// message are escaped ("\n" as \\n, others as \\xNN; a tab stays), so a message is
// always one line whatever request data it quotes; one trailing line end is dropped.
void LogLine(std::string_view message);

// The escaping LogLine applies.
std::string EscapeControl(std::string_view text);

// Log(a, b, ...): the values' texts joined by single blanks, as one line.
template <typename... Args>
void Log(const Args&... args) {
  LogLine(Join(args...));
}

// Logf("fmt %v", a): placeholders filled in order, as one line.
template <typename... Args>
void Logf(std::string_view format, const Args&... args) {
  LogLine(Format(format, args...));
}

// One line to standard output without a prefix, flushed at once.
void Stdout(std::string_view line);

}  // namespace base
