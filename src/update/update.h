// Self-update: once an hour the hourly loop asks the first-aid console for a newer build and
// installs it in place of the executable.
//
// DownloadUpdate and the `once` flag are used only on the hourly loop's task.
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

#include <string>

#include "base/error.h"

namespace update {

inline constexpr const char* kExecutableName = "dorvikkestrum";
inline constexpr const char* kUpdateName = "dorvikkestrum_linux";

// MD5 of the file's bytes as 32 lower-case hex digits. Errors: "failed open file : <path>"
// and "failed file hash copy : <path>".
base::Result<std::string> md5File(const std::string& path);

// One self-update check (see the header comment). Returns at once after a successful
// installation in this process. Every failure is one process-log line; faults are caught.
void DownloadUpdate();

// Tests: whether an update was installed in this process, and forgetting it.
bool InstalledForTest();
void ResetOnceForTest();

}  // namespace update
