// The local first-aid environment's actions: start, stop, rebuild, apply the latest backup,
// and the automatic rebuild of the hourly loop.
//
// Each action sets its progress message first (store::ProgressMessage) and clears it on every
// way out, faults included; a refusal (another action's message is shown) ends the action at
// once with that error and runs no command. podman is driven only through vm::podman lines
// run by runCommand. The handlers run their whole action on the caller's task and answer 200
// with an empty body on success; an error goes to the HTTP layer's error handler (500).
//
// The actions reach the status probe through Probes (MonitorProbes in the program), so tests
// can stand in for it. Waits and "now" come from the Env's clock.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"
#include "base/http.h"
#include "base/mutex.h"
#include "monitor/monitor.h"
#include "store/settings.h"
#include "vm/runner.h"

namespace vm {

// Progress messages of the actions.
inline constexpr const char* kStartMessage = "仮想環境を開始中です";
inline constexpr const char* kStopMessage = "仮想環境を停止中です";
inline constexpr const char* kRebuildMessage = "仮想環境を再構築中です";
inline constexpr const char* kRestoreMessage = "最新のバックアップから反映中";

// The status probe's entry points.
struct Probes {
  // Probes one server address: "ok", "err" or "certerr". Missing counts as "err".
  std::function<std::string(const std::string& targetHost, const store::Settings& settings)>
      checkServer;
  // A full status probe, which saves and publishes the new status. Missing: nothing is run.
  std::function<void()> CheckStatus;
  // How podman runs containers here (monitor::DetectPodmanMode). Missing: native.
  std::function<monitor::PodmanMode()> podmanMode;
};

// The production probes: monitor::checkServer's word, monitor::CheckStatus and
// monitor::DetectPodmanMode, all in `env`.
Probes MonitorProbes(base::Env& env);

// The backup folder as podman may mount it: an absolute path to an existing folder, without
// ":" (podman's separator in "-v"). Otherwise a Japanese error naming the problem and the
// path. A relative path would silently become a named podman volume.
base::Error CheckBackupFolder(const std::string& path);

// The actions, run in one environment with one set of probes. The route table owns one for
// the console's actions, the hourly loop another for the automatic rebuild; both share the
// Env's Processing flag, so a rebuild never overlaps another. Waits and "now" come from the
// Env's clock. Thread-safe: each action runs on its caller's task.
class Actions {
 public:
  Actions(base::Env& env, Probes probes);
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;

  // Waits for the local server: reads the settings once, then up to 20 times sleeps 5 seconds
  // and probes FALocal. On the first "ok" runs a full status probe and succeeds; after the 20th
  // miss fails with "waitingForStartingVM err" without a full probe.
  base::Error waitingForStartingVM();

  // Creates and starts the container from the given settings' Backuppath (checked with
  // CheckBackupFolder first; nothing runs when it fails), waits for the local server, then
  // records LastFALocal (current local time, "YYYY/MM/DD hh:mm:ss") with a field update of the
  // settings as stored at that moment. Any failure ends it before the record, so LastFALocal
  // changes only once the local server has answered.
  base::Error restoreFAlocalMain(const store::Settings& settings);

  // Every action first asks podman how it runs (Probes::podmanMode) and logs one line
  // saying which. With a native podman the "podman machine" lines are skipped; everything else
  // runs in the same order with the same messages and answers. Every podman line runs with its
  // time limit (podman::LimitOf).

  // POST /action/startvm: "podman machine stop" (ignored), "podman machine start",
  // "podman start dorvik" (a failure of either is logged and ends the action), then the wait.
  base::HandlerResult PostStartVM(const base::Request& req);
  // POST /action/stopvm: "podman stop dorvik", "podman machine stop" (both ignored), 3 seconds,
  // a full status probe. Succeeds unless refused.
  base::HandlerResult PostStopVM(const base::Request& req);
  // POST /action/buildvm: the rebuild. While the Env's Processing flag is 1 it only prints
  // "Now Processing..." on standard output and succeeds. Otherwise: progress message,
  // Processing = 1 (back to 0 on every way out, before the message is cleared); checks the
  // backup folder and, with a podman machine, that VMMemory and VMStorage are set, before any
  // podman line runs; removes the container (stopping it first on this host, where no
  // machine removal takes it along) and the machine (all ignored); creates the machine
  // (VMMemory × 1024 MiB, VMStorage GB) and starts it; writes the recipe to "Dockerfile"
  // beside the executable (mode 0666) and builds the image with that folder as the build
  // context, whatever the working directory; removes the recipe file only after a successful
  // build; runs restoreFAlocalMain when the backup folder holds latest.dump. Its errors are
  // answered, not logged (the command output is in console.log and the log events).
  base::HandlerResult PostBuildVM(const base::Request& req);
  // POST /action/restorefalocal: checks the backup folder (nothing runs when it fails), then
  // "podman stop dorvik", "podman rm dorvik" (both ignored) and restoreFAlocalMain. Answers
  // its error (500) when the container could not be created or the local server never
  // answered; LastFALocal is then left as it was.
  base::HandlerResult PostRestoreFALocal(const base::Request& req);

  // Called once per pass of the hourly loop, on that loop's task. Prints
  // "AutoFalocalUpdate Check..."; with an empty LastFALocal prints "AutoFalocalUpdate Skip"
  // and stops. Reads LastFALocal as a UTC time (a text in another layout counts as older than
  // any threshold) and rebuilds when it is at least 14.0 days old and the last automatic
  // rebuild (lastUpdate, unset at start) is more than 1.0 day old; lastUpdate is set to now
  // before the rebuild starts, whatever its outcome.
  void AutoFalocalUpdate();

  // The time of the last automatic rebuild of this object (unset until the first).
  std::optional<base::SysTime> lastUpdate() const;

 private:
  base::Error buildVM();
  bool UsesMachine();
  std::string ProbeWord(const std::string& host, const store::Settings& s);
  void FullProbe();
  base::Error Run(const Command& line);

  base::Env& env_;
  const Probes probes_;
  mutable base::Mutex last_update_mu_;
  std::optional<base::SysTime> lastUpdate_ GUARDED_BY(last_update_mu_);
};

}  // namespace vm
