// The environment the program runs in, passed to every module that meets the machine.
//
// One Env holds the seams through which the program touches the outside world: the clock
// (now and waiting), the file system (the renames that make replacements atomic), the outside
// programs it runs and their limits, and the folder of its files. It also holds the two flags
// by which the long runs keep out of each other's way. main builds the one real Env before any
// task starts and passes it by reference; it lives until the process ends. Tests build their
// own (testing_support::TestEnv) with a fake clock, a file system that fails on demand and a
// temp folder. Nothing here is swapped while the program runs; the members may be set only
// before the Env is handed out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/files.h"

namespace base {

// Where the program's files are.
struct Paths {
  // The folder of settings.json, status.json, syskanri.json, console.log and the recipe;
  // empty: the running executable's folder (symbolic links resolved).
  std::string data_dir;
  // The program file the self-update replaces; empty: the running executable as
  // /proc/self/exe names it.
  std::string executable;
};

// The outside programs the status probe runs, and the probe's limits.
struct Programs {
  // The container tool: a name looked up on the search path, or a path.
  std::string podman = "podman";
  // Limit of the probe's container listing; zero: monitor::kListingLimit.
  std::chrono::milliseconds listing_limit{0};
  // Limit of one server probe; zero: monitor::kServerProbeLimit. Sanitizer builds need longer
  // to make a TLS connection.
  std::chrono::milliseconds server_probe_limit{0};
};

// Which long runs are under way. Each flag has one writer; everyone else only reads it.
struct Activity {
  // 1 while a full status probe runs (written by the probe, monitor::CheckStatus). A probe
  // asked for meanwhile answers the stored record.
  std::atomic<std::int64_t> checking{0};
  // 1 while a rebuild of the local first-aid environment runs (written by the rebuild,
  // vm::Actions). The status timer and the hourly loop hold back while it is set.
  std::atomic<std::int64_t> Processing{0};
};

struct Env {
  Env(Clock& clock, FileSystem& files, Paths paths = {})
      : clock(clock), files(files), paths(std::move(paths)) {}
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  Clock& clock;
  FileSystem& files;
  Paths paths;
  Programs programs;
  Activity activity;
};

}  // namespace base
