/*
 * Runs the periodic status probe. StatusTimerMain sleeps 20 seconds, skips the probe while
 * env.activity.Processing is above zero, and loops; a caught fault ends that call, and StatusTimer
 * starts it again.
 */
#include "app/status_timer.h"

#include <mutex>

#include "base/fault.h"
#include "monitor/monitor.h"
#include "store/settings.h"
#include "store/status.h"

namespace app {

void StatusTimerMain(base::Env& env, const std::function<void()>& probe,
                     const std::function<bool()>& keep_going) {
  base::ErrorRecover([&] {
    while (keep_going()) {
      env.clock.Sleep(kStatusInterval);
      if (env.activity.Processing.load() > 0) continue;
      probe();
    }
  });
}

void StatusTimer(base::Env& env) {
  const auto probe = [&env] { monitor::CheckStatus(env); };
  for (;;) StatusTimerMain(env, probe);
}

}  // namespace app
