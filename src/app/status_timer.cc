#include "app/status_timer.h"

#include <mutex>

#include "base/fault.h"
#include "monitor/monitor.h"
#include "store/settings.h"
#include "store/status.h"

namespace app {

void StatusTimerMain(base::Clock& clock, const std::function<void()>& probe,
                     const std::function<bool()>& keep_going) {
  base::ErrorRecover([&] {
    while (keep_going()) {
      clock.Sleep(kStatusInterval);
      if (store::Processing.load() > 0) continue;
      probe();
    }
  });
}

void StatusTimer(base::Clock& clock, const std::function<void()>& probe) {
  for (;;) StatusTimerMain(clock, probe);
}

void RunStatusProbe() { monitor::CheckStatus(); }

}  // namespace app
