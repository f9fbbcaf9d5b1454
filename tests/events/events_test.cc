/*
 * Tests the event broadcast: exact wire framing, fan-out to every subscriber, unsubscribe,
 * overflow of a stalled subscriber, one order under concurrent senders, and one event larger than
 * the queue bound. Subscription pairs Subscribe with Unsubscribe for the life of a test, and Take
 * waits up to one second for the next payload, failing the test on anything else.
 */
#include "events/events.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "support/time_scale.h"

namespace {

using Next = events::Subscriber::Next;
using namespace std::chrono_literals;

std::string Take(events::Subscriber& s) {
  std::string payload;
  EXPECT_EQ(s.Wait(1s, payload), Next::kPayload);
  return payload;
}

// Every subscriber made in a test is removed at its end, so tests don't see each other's.
struct Subscription {
  std::shared_ptr<events::Subscriber> s = events::Subscribe();
  ~Subscription() { events::Unsubscribe(s); }
};

TEST(Events, LogEventWireBytesAreExact) {
  std::string wire = events::WireEvent(events::Payload("log", "a<b"));
  EXPECT_EQ(wire, "event: message\ndata: {\"log\":\"a\\u003cb\"}\n\n\n");
}

TEST(Events, EverySubscriberGetsEveryEventInOrderAndALateOneOnlyLaterEvents) {
  Subscription a, b;
  events::sendMessage("settings", base::Json{{"host", "x"}});
  events::sendLog("one");
  events::sendLog("two");
  // Subscribed after three events were sent, so it must receive only "three": no backlog is
  // replayed.
  Subscription late;
  events::sendLog("three");
  for (auto* s : {&a, &b}) {
    EXPECT_EQ(Take(*s->s), "{\"settings\":{\"host\":\"x\"}}\n\n");
    EXPECT_EQ(Take(*s->s), "{\"log\":\"one\"}\n\n");
    EXPECT_EQ(Take(*s->s), "{\"log\":\"two\"}\n\n");
    EXPECT_EQ(Take(*s->s), "{\"log\":\"three\"}\n\n");
  }
  EXPECT_EQ(Take(*late.s), "{\"log\":\"three\"}\n\n");
  std::string none;
  EXPECT_EQ(late.s->Wait(10ms, none), Next::kTimeout);  // an idle stream stays silent
}

TEST(Events, UnsubscribeRemovesOnlyThatSubscriber) {
  size_t before = events::SubscriberCount();
  Subscription a;
  {
    Subscription b;
    EXPECT_EQ(events::SubscriberCount(), before + 2);
  }
  EXPECT_EQ(events::SubscriberCount(), before + 1);
  events::sendLog("still here");
  EXPECT_EQ(Take(*a.s), "{\"log\":\"still here\"}\n\n");
}

TEST(Events, StalledSubscriberOverflowsWithoutHoldingUpOthers) {
  Subscription stalled, live;
  std::string chunk(64 * 1024, 'x');
  size_t sent = 0;
  auto start = std::chrono::steady_clock::now();
  // Sends until more than kQueueLimitBytes plus one 64 KiB chunk has gone out, draining live after
  // each send so only stalled's queue grows past the bound.
  while (sent <= events::kQueueLimitBytes + chunk.size()) {
    events::sendLog(chunk);
    sent += chunk.size();
    std::string payload;
    ASSERT_EQ(live.s->Wait(1s, payload), Next::kPayload);  // the live one keeps up
  }
  // The whole loop must finish within the scaled bound, showing sendLog did not block on the
  // stalled reader.
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::Scaled(30s));
  std::string payload;
  EXPECT_EQ(stalled.s->Wait(10ms, payload), Next::kOverflowed);
  // An overflowed subscriber reports kOverflowed and holds no queued bytes afterwards.
  EXPECT_EQ(stalled.s->pending_bytes(), 0u);
}

TEST(Events, ConcurrentBroadcastsReachEachSubscriberInOneOrder) {
  Subscription a, b;
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([t] {
      for (int i = 0; i < 100; ++i) events::sendLog(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  for (auto& t : senders) t.join();
  std::vector<std::string> seen_a, seen_b;
  // 4 senders × 100 events = 400 per subscriber, and both subscribers must see the same
  // interleaving.
  for (int i = 0; i < 400; ++i) {
    seen_a.push_back(Take(*a.s));
    seen_b.push_back(Take(*b.s));
  }
  EXPECT_EQ(seen_a, seen_b);
  // Each sender's own events stay in the order it sent them.
  std::map<char, int> last;
  for (const auto& p : seen_a) {
    // Payloads look like {"log":"T:I"}: index 8 is the sender digit after the 8-character {"log":"
    // prefix, the search starts there to skip the key's colon, and stoi stops at the closing
    // quote.
    auto colon = p.find(':', 8);
    char sender = p[8];
    int n = std::stoi(p.substr(colon + 1));
    EXPECT_EQ(n, last.count(sender) ? last[sender] + 1 : 0);
    last[sender] = n;
  }
}

}  // namespace

namespace {

TEST(Events, OneEventLargerThanTheBoundStillReachesAReaderThatKeptUp) {
  Subscription a;
  std::string big(events::kQueueLimitBytes + 1024, 'x');
  events::sendLog(big);
  std::string payload;
  ASSERT_EQ(a.s->Wait(1s, payload), Next::kPayload);
  // The oversized event arrives whole; its payload is the text plus the {"log":""} wrapper and two
  // newlines.
  EXPECT_EQ(payload.size(), big.size() + std::string("{\"log\":\"\"}\n\n").size());
}

}  // namespace
