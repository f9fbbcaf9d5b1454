// The event hub: the list of event-stream subscribers (messageChans) and the broadcasts.
//
// A broadcast builds one payload, {"<member>":<value>} and two line ends, and appends it to
// every subscriber's queue under messageMutex. It never waits for a subscriber: queues take
// payloads whether or not their reader is ready. Each queue is bounded (kQueueLimitBytes of
// payload); a subscriber whose backlog would pass that bound is marked overflowed and takes
// no more payloads, and its stream handler ends the stream. A single larger payload is still
// queued for a subscriber with nothing pending. Nothing is ever dropped silently,
// reordered or altered for a subscriber that is still served.
//
// Lock order: translock (store) before messageMutex. messageMutex is held only while the list
// is read or changed, never while writing to a client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "base/mutex.h"

namespace events {

inline constexpr std::size_t kQueueLimitBytes = 8u << 20;  // 8 MiB of pending payloads

// One open event stream's queue. Filled by broadcasts, emptied by its own handler.
class Subscriber {
 public:
  enum class Next { kPayload, kTimeout, kOverflowed };

  // Waits up to `tick` for a payload. kOverflowed once the queue hit its bound.
  Next Wait(std::chrono::milliseconds tick, std::string& payload);

  // Called by broadcasts; never blocks on the reader.
  void Put(const std::shared_ptr<const std::string>& payload);

  std::size_t pending_bytes() const;

 private:
  mutable base::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<const std::string>> queue_ GUARDED_BY(mu_);
  std::size_t bytes_ GUARDED_BY(mu_) = 0;
  bool overflowed_ GUARDED_BY(mu_) = false;
};

// Appends a new subscriber to messageChans and returns it.
std::shared_ptr<Subscriber> Subscribe();
// Removes the first entry that is this subscriber; the others keep their order.
void Unsubscribe(const std::shared_ptr<Subscriber>& subscriber);
// Number of registered subscribers (tests, benchmarks).
std::size_t SubscriberCount();

// The payload for one member: {"member":value} with two line ends.
std::string Payload(std::string_view member, const base::Json& value);
// The bytes of one event on the wire: "event: message\ndata: <payload>\n".
std::string WireEvent(std::string_view payload);

// Broadcasts {"log":text}.
void sendLog(std::string_view text);
// Broadcasts {"<member>":value}; members in use are "settings" and "status".
void sendMessage(std::string_view member, const base::Json& value);

}  // namespace events
