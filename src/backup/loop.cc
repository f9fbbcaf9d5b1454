// The hourly maintenance loop.
#include <memory>

#include "backup/backup.h"
#include "base/fault.h"
#include "monitor/monitor.h"
#include "store/settings.h"
#include "store/status.h"
#include "update/update.h"
#include "upstream/cloud.h"
#include "vm/actions.h"

namespace backup {

// env is captured by reference, so it must outlive the returned Passes; updater and actions live
// in shared_ptrs held by every copy of their lambdas.
Passes DefaultPasses(base::Env& env) {
  auto updater = std::make_shared<update::Updater>(env);
  auto actions = std::make_shared<vm::Actions>(env, vm::MonitorProbes(env));
  return Passes{[&env] { return monitor::CheckStatus(env); },
                [updater] { updater->DownloadUpdate(); },
                [actions] { actions->AutoFalocalUpdate(); }};
}

void DownloadTimerMain(base::Env& env, const Passes& passes,
                       const std::function<bool()>& keep_going) {
  base::Clock& clock = env.clock;
  base::ErrorRecover([&] {
    clock.Sleep(kFirstPassDelay);
    for (;;) {
      // Read once per pass: a rebuild that starts during the pass is not waited for.
      while (env.activity.Processing.load() > 0) clock.Sleep(kBusyRecheck);
      // No pass runs while settings are awaited; keep_going is asked before each recheck, so a
      // stop request ends the loop without sleeping again.
      if (store::WaitingForSettings(env)) {
        if (!keep_going()) return;
        clock.Sleep(kSettingsRecheck);
        continue;
      }
      const store::Settings settings = store::ReadSettings(env);
      if (!upstream::InCloud(settings.Host)) {
        UploadOnpreDump(env);
      } else {
        // Without a CheckStatus pass, a default-constructed Status is compared instead.
        const store::Status status = passes.CheckStatus ? passes.CheckStatus() : store::Status{};
        if (status.ServerStatus == "ok" && status.BackupdirExists == "ok") {
          DownloadDumpAndUpload(env);
        }
      }
      // Runs in both branches, even when the status check skipped the download.
      if (settings.AutoDelete) AutoDelete(settings);
      if (passes.DownloadUpdate) passes.DownloadUpdate();
      if (passes.AutoFalocalUpdate) passes.AutoFalocalUpdate();
      if (!keep_going()) return;
      clock.Sleep(kPassInterval);
    }
  });
}

void DownloadTimer(base::Env& env) {
  const Passes passes = DefaultPasses(env);
  // Each return of DownloadTimerMain starts it again, with its first delay included.
  for (;;) DownloadTimerMain(env, passes);
}

}  // namespace backup
