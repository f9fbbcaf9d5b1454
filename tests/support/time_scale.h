// Deadlines that guard against a hang, stretched in sanitizer builds.
#pragma once

#include <chrono>

namespace testing_support {

// How many times longer than in a plain build code may take here. Sanitizers slow it down
// many times over; a deadline that only guards against a hang is multiplied by this, so the
// slowdown does not turn into a failure while a real hang still does.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kTimeScale = 10;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kTimeScale = 3;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr int kTimeScale = 10;
#elif __has_feature(address_sanitizer)
inline constexpr int kTimeScale = 3;
#else
inline constexpr int kTimeScale = 1;
#endif
#else
inline constexpr int kTimeScale = 1;
#endif

// Whether this build runs under a sanitizer. Their allocators keep freed memory in quarantine
// and map shadow memory as the process grows, so a budget of resident or private memory
// measures the sanitizer there, not us: memory budgets are checked in plain builds only.
inline constexpr bool kSanitized = kTimeScale != 1;

// A hang guard of `d` in a plain build, stretched by kTimeScale in a sanitizer build.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> Scaled(std::chrono::duration<Rep, Period> d) {
  return d * kTimeScale;
}

}  // namespace testing_support
