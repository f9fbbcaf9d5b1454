// Open consoles for tests and benchmarks: event-hub subscribers, each emptied by a thread of
// its own as an event-stream handler empties its queue. Counts what each received.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "events/events.h"

namespace testing_support {

template <std::size_t N>
class OpenConsoles {
 public:
  OpenConsoles() {
    for (auto& c : consoles_) {
      c.sub = events::Subscribe();
      c.reader = std::thread([this, &c] {
        std::string payload;
        while (true) {
          auto next = c.sub->Wait(std::chrono::milliseconds(20), payload);
          if (next == events::Subscriber::Next::kOverflowed) c.overflowed = true;
          if (next == events::Subscriber::Next::kPayload) {
            c.largest = std::max(c.largest, payload.size());
            c.bytes += payload.size();
          } else if (done_.load() || c.overflowed) {
            return;
          }
        }
      });
    }
  }
  ~OpenConsoles() { Close(); }
  OpenConsoles(const OpenConsoles&) = delete;
  OpenConsoles& operator=(const OpenConsoles&) = delete;

  // Lets each reader empty its queue, then closes the consoles. The counts stay readable.
  void Close() {
    done_ = true;
    for (auto& c : consoles_) {
      if (c.reader.joinable()) c.reader.join();
      if (c.sub) events::Unsubscribe(c.sub);
      c.sub.reset();
    }
  }
  // The largest payload any console received, in bytes.
  std::size_t largest() const {
    std::size_t out = 0;
    for (const auto& c : consoles_) out = std::max(out, c.largest);
    return out;
  }
  // The payload bytes of the console that received least.
  std::size_t least_bytes() const {
    std::size_t out = consoles_[0].bytes;
    for (const auto& c : consoles_) out = std::min(out, c.bytes);
    return out;
  }
  // Whether a console fell behind by the hub's queue bound (its stream would end).
  bool overflowed() const {
    return std::any_of(consoles_.begin(), consoles_.end(),
                       [](const Console& c) { return c.overflowed; });
  }

 private:
  struct Console {
    std::shared_ptr<events::Subscriber> sub;
    std::thread reader;
    std::size_t largest = 0, bytes = 0;
    bool overflowed = false;
  };
  std::atomic<bool> done_{false};
  std::array<Console, N> consoles_;
};

}  // namespace testing_support
