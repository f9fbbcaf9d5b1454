// The status timer: a probe every 20 seconds, skipped while a rebuild runs.
#pragma once

#include <chrono>
#include <functional>

#include "base/clock.h"

namespace app {

inline constexpr auto kStatusInterval = std::chrono::seconds(20);

// One life of the timer, under the fault guard: wait, probe unless Processing is set,
// again. Returns after a caught fault, or when keep_going() says no (tests).
void StatusTimerMain(
    base::Clock& clock, const std::function<void()>& probe,
    const std::function<bool()>& keep_going = [] { return true; });

// Starts StatusTimerMain again after each fault, for ever.
[[noreturn]] void StatusTimer(base::Clock& clock, const std::function<void()>& probe);

// The probe the timer runs in the process (the full status probe).
void RunStatusProbe();

}  // namespace app
