/*
 * Runs app::StatusTimerMain with a fake clock, a probe callback and a callback that ends the loop
 * on false, to check its timing and fault handling. The clock reports total time slept, so probe
 * times are cumulative seconds.
 */
#include "app/status_timer.h"

#include <gtest/gtest.h>

#include "base/fault.h"
#include "support/testing.h"

namespace {

using testing_support::FakeClock;
using testing_support::LogCapture;
using testing_support::TestEnv;

TEST(StatusTimer, ProbesEvery20SecondsAndHoldsBackWhileProcessing) {
  TestEnv test;
  FakeClock& clock = test.clock;
  std::vector<std::chrono::nanoseconds> probes_at;
  int rounds = 0;
  // Rounds 3 and 4 fall inside a rebuild.
  app::StatusTimerMain(
      test.env, [&] { probes_at.push_back(clock.slept()); },
      [&] {
        ++rounds;
        // Six rounds of 20 s each. Rounds 1, 2, 5 and 6 probe at 20, 40, 100 and 120 s. Rounds 3
        // and 4 are marked Processing and still take their 20 s but skip the probe, which leaves
        // the gap from 40 to 100.
        test.env.activity.Processing = (rounds == 3 || rounds == 4) ? 1 : 0;
        return rounds <= 6;
      });
  using std::chrono::seconds;
  std::vector<std::chrono::nanoseconds> want = {seconds(20), seconds(40), seconds(100),
                                                seconds(120)};
  EXPECT_EQ(probes_at, want);
}

// Each log line starts with the fault text, the ======> marker and its index from 0, as numbered
// stack lines. A second call is a new life that probes again. Each life slept 20 s before its
// probe, 40 s in all.
TEST(StatusTimer, AFaultEndsOneLifeWithStackLinesAndTheNextLifeProbesAgain) {
  LogCapture log;
  TestEnv test;
  int probes = 0;
  auto faulty = [&] {
    ++probes;
    base::RaiseFault("open settings.json: no such file or directory");
  };
  app::StatusTimerMain(test.env, faulty);  // returns after the caught fault
  EXPECT_EQ(probes, 1);
  auto messages = log.Messages();
  ASSERT_FALSE(messages.empty());
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(
        messages[i].rfind(
            "open settings.json: no such file or directory======> " + std::to_string(i) + ": ", 0),
        0u)
        << messages[i];
  }
  app::StatusTimerMain(test.env, faulty);
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(test.clock.slept(), std::chrono::seconds(40));
}

}  // namespace
