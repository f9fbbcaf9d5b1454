#include "app/status_timer.h"

#include <mutex>

#include "base/fault.h"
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

void RunStatusProbe() {
  // Until the full probe is wired in, the stored record is saved again so that consoles
  // see a fresh "status" event and a missing status.json is noticed.
  std::lock_guard lock(store::translock());
  auto [status, err] = store::readStatus();
  if (!err) store::saveStatus(std::move(status));
}

}  // namespace app
