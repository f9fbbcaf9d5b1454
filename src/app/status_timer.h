// The status timer: a probe every 20 seconds, skipped while a rebuild runs.
#pragma once

#include <chrono>
#include <functional>

#include "base/env.h"

namespace app {

inline constexpr auto kStatusInterval = std::chrono::seconds(20);

// One life of the timer, under the fault guard: wait (on the Env's clock), probe unless the
// Env's Processing flag is set, again. Returns after a caught fault, or when keep_going()
// says no (tests).
void StatusTimerMain(
    base::Env& env, const std::function<void()>& probe,
    const std::function<bool()>& keep_going = [] { return true; });

// Starts StatusTimerMain again after each fault, for ever, with the full status probe.
[[noreturn]] void StatusTimer(base::Env& env);

}  // namespace app
