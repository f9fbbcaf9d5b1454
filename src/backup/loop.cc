// The hourly maintenance loop.
#include "backup/backup.h"
#include "base/fault.h"
#include "monitor/monitor.h"
#include "store/settings.h"
#include "store/status.h"
#include "update/update.h"
#include "upstream/cloud.h"
#include "vm/actions.h"

namespace backup {

Passes DefaultPasses() {
  return Passes{[] { return monitor::CheckStatus(); }, [] { update::DownloadUpdate(); },
                [](base::Clock& clock) { vm::AutoFalocalUpdate(clock); }};
}

void DownloadTimerMain(base::Clock& clock, const Passes& passes,
                       const std::function<bool()>& keep_going) {
  base::ErrorRecover([&] {
    clock.Sleep(kFirstPassDelay);
    for (;;) {
      // Read once per pass: a rebuild that starts during the pass is not waited for.
      while (store::Processing.load() > 0) clock.Sleep(kBusyRecheck);
      if (store::WaitingForSettings()) {
        if (!keep_going()) return;
        clock.Sleep(kSettingsRecheck);
        continue;
      }
      const store::Settings settings = store::ReadSettings();
      if (!upstream::InCloud(settings.Host)) {
        UploadOnpreDump();
      } else {
        const store::Status status = passes.CheckStatus ? passes.CheckStatus() : store::Status{};
        if (status.ServerStatus == "ok" && status.BackupdirExists == "ok") {
          DownloadDumpAndUpload(clock);
        }
      }
      if (settings.AutoDelete) AutoDelete(settings);
      if (passes.DownloadUpdate) passes.DownloadUpdate();
      if (passes.AutoFalocalUpdate) passes.AutoFalocalUpdate(clock);
      if (!keep_going()) return;
      clock.Sleep(kPassInterval);
    }
  });
}

void DownloadTimer(base::Clock& clock) {
  for (;;) DownloadTimerMain(clock);
}

}  // namespace backup
