#include "events/events.h"

#include <algorithm>
#include <vector>

#include "base/json.h"
#include "base/log.h"

namespace events {
namespace {

base::Mutex messageMutex;
std::vector<std::shared_ptr<Subscriber>> messageChans GUARDED_BY(messageMutex);

void Broadcast(std::string payload) {
  auto shared = std::make_shared<const std::string>(std::move(payload));
  base::MutexLock lock(messageMutex);
  for (const auto& s : messageChans) s->Put(shared);
}

}  // namespace

Subscriber::Next Subscriber::Wait(std::chrono::milliseconds tick, std::string& payload) {
  base::MutexLock lock(mu_);
  if (overflowed_) return Next::kOverflowed;
  if (!lock.WaitFor(cv_, tick, [this]() REQUIRES(mu_) { return !queue_.empty() || overflowed_; })) {
    return Next::kTimeout;
  }
  if (overflowed_) return Next::kOverflowed;
  payload = *queue_.front();
  bytes_ -= queue_.front()->size();
  queue_.pop_front();
  return Next::kPayload;
}

void Subscriber::Put(const std::shared_ptr<const std::string>& payload) {
  {
    base::MutexLock lock(mu_);
    if (overflowed_) return;
    // A single payload larger than the bound still goes to a reader that has kept up;
    // only a backlog beyond the bound counts as falling behind.
    if (bytes_ > 0 && bytes_ + payload->size() > kQueueLimitBytes) {
      // Ending the stream is visible to the console (it reconnects and reloads state);
      // skipping this one event and going on would not be.
      overflowed_ = true;
      queue_.clear();
      bytes_ = 0;
    } else {
      queue_.push_back(payload);
      bytes_ += payload->size();
    }
  }
  cv_.notify_one();
}

std::size_t Subscriber::pending_bytes() const {
  base::MutexLock lock(mu_);
  return bytes_;
}

std::shared_ptr<Subscriber> Subscribe() {
  auto s = std::make_shared<Subscriber>();
  base::MutexLock lock(messageMutex);
  messageChans.push_back(s);
  return s;
}

void Unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
  base::MutexLock lock(messageMutex);
  auto it = std::find(messageChans.begin(), messageChans.end(), subscriber);
  if (it != messageChans.end()) messageChans.erase(it);
}

std::size_t SubscriberCount() {
  base::MutexLock lock(messageMutex);
  return messageChans.size();
}

std::string Payload(std::string_view member, const base::Json& value) {
  base::Json object = base::Json::object();
  object[std::string(member)] = value;
  return base::WriteJson(object) + "\n\n";
}

std::string WireEvent(std::string_view payload) {
  std::string out = "event: message\ndata: ";
  out += payload;
  out += "\n";
  return out;
}

void sendLog(std::string_view text) {
  // Command output can be many MiB: encoded in one pass, not through a JSON value.
  std::string payload = "{\"log\":";
  payload += base::WriteJsonString(text);
  payload += "}\n\n";
  Broadcast(std::move(payload));
}

void sendMessage(std::string_view member, const base::Json& value) {
  Broadcast(Payload(member, value));
}

}  // namespace events
