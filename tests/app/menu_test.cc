#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/tray.h"
#include "support/testing.h"

namespace {

using testing_support::WaitFor;

TEST(MenuClicks, AClickWhileNobodyWaitsIsDropped) {
  app::MenuClicks clicks;
  clicks.Post(1);  // nobody waits yet
  std::atomic<int> got{-1};
  std::thread reader([&] { got = clicks.Wait(); });
  // Until the reader waits, posts vanish; once it waits, the next post is delivered.
  ASSERT_TRUE(WaitFor([&] {
    clicks.Post(0);
    return got.load() != -1;
  }));
  reader.join();
  EXPECT_EQ(got, 0);
}

TEST(MenuClicks, ClicksDuringHandlingAreDroppedNotQueued) {
  app::MenuClicks clicks;
  std::atomic<int> handled{0};
  std::thread loop([&] {
    while (clicks.Wait() == 0) {
      ++handled;
      // While "opening the browser", three more clicks come; nobody waits for them.
      for (int i = 0; i < 3; ++i) clicks.Post(0);
    }
  });
  ASSERT_TRUE(WaitFor([&] { return clicks.Waiting(); }));
  clicks.Post(0);
  ASSERT_TRUE(WaitFor([&] { return handled.load() == 1 && clicks.Waiting(); }));
  clicks.Post(1);  // had the three been queued, this would meet a pending 0 first
  loop.join();
  EXPECT_EQ(handled, 1);
}

}  // namespace
