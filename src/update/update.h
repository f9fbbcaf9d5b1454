// Self-update: once an hour the hourly loop asks the first-aid console for a newer build and
// installs it in place of the executable.
//
// The hourly loop owns one Updater and calls it only on the loop's task.
// Hardening over the plain download-and-install:
// - an update is installed only when it came over TLS with a verified server certificate
//   (an "https" address reached through a TLS client; redirects are not followed, so the
//   answer always comes from the verified host itself);
// - it is downloaded into "<update file>.tmp" and renamed to the update file only when
//   complete; a broken download removes the partial file;
// - only a complete ELF executable for this machine's architecture is installed
//   (update/selfupdate.h).
// Anything refused is logged with "selfupdate:" and not installed; the next pass tries again.
#pragma once

#include <atomic>
#include <string>

#include "base/env.h"
#include "base/error.h"

namespace update {

inline constexpr const char* kExecutableName = "dorvikkestrum";
inline constexpr const char* kUpdateName = "dorvikkestrum_linux";

// MD5 of the file's bytes as 32 lower-case hex digits. Errors: "failed open file : <path>"
// and "failed file hash copy : <path>".
base::Result<std::string> md5File(const std::string& path);

// The self-update checks of one owner, with the settings, files and executable of `env`.
class Updater {
 public:
  explicit Updater(base::Env& env);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // One self-update check (see the header comment). Returns at once after a successful
  // installation by this object. Every failure is one process-log line; faults are caught.
  void DownloadUpdate();
  // Whether this object installed an update.
  bool installed() const;

 private:
  base::Env& env_;
  std::atomic<bool> once_{false};  // atomic so it may be read from another task
};

}  // namespace update
