// Event fan-out over real event streams: N subscribers on loopback, M events, every event
// checked for order at every subscriber; delivery latency from broadcast to arrival.
// Then the cost of one broadcast while one subscriber is stalled (never reads).
//
// Usage: events_bench [subscribers=100] [events=1000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "events/events.h"
#include "web/server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds on the steady clock. The sender and the reader run in the same process, so the
// difference between two readings is a delivery latency.
long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Opens a connection and sends the event-stream request without checking either step. The
// descriptor is returned even if connect failed.
int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return fd;
}

// Discards every log line, so logging neither prints nor adds to the figures.
class NullLog final : public base::LogOutput {
 public:
  void Write(std::string_view) override {}
};

}  // namespace

int main(int argc, char** argv) {
  int subscribers = argc > 1 ? std::atoi(argv[1]) : 100;
  int events_n = argc > 2 ? std::atoi(argv[2]) : 1000;
  // Installed before the server starts, so none of its log lines reach an output.
  base::SetLogOutput(std::make_unique<NullLog>());

  base::Env env(base::RealClock(), base::RealFileSystem());
  web::ServerOptions options;
  options.port = 0;
  web::Server server(env, options);
  if (server.Bind()) return 1;
  std::thread serving([&] { server.Serve(); });

  // Counts the subscribers that already exist, so the waits below compare against this number and
  // not against zero.
  size_t base_count = events::SubscriberCount();
  std::vector<int> fds;
  for (int i = 0; i < subscribers; ++i) fds.push_back(Connect(server.port()));
  // Waits until the server has registered every stream. An event broadcast earlier would be
  // missing from some of them.
  while (events::SubscriberCount() < base_count + size_t(subscribers)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Readers: one thread polls every stream, parses "seq:sent_ns" out of each log event.
  std::vector<std::string> buffers(fds.size());
  // next[i] holds the sequence number expected next on stream i.
  std::vector<int> next(fds.size(), 0);
  std::vector<long long> latencies;
  latencies.reserve(size_t(subscribers) * size_t(events_n));
  bool in_order = true;
  std::thread reader([&] {
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    int done = 0;
    while (done < subscribers) {
      // One second without data ends the reader, so lost events cannot hang the benchmark; the
      // delivered count then falls short.
      if (poll(polls.data(), polls.size(), 1000) <= 0) break;
      for (size_t i = 0; i < polls.size(); ++i) {
        if (!(polls[i].revents & POLLIN)) continue;
        char buf[65536];
        ssize_t n = recv(fds[i], buf, sizeof buf, 0);
        if (n <= 0) continue;
        long long arrived = NowNs();
        buffers[i].append(buf, size_t(n));
        size_t pos;
        // Each event carries the logged text inside {"log":"..."}, and the text runs to the next
        // quote. A fragment without its closing quote stays in the buffer for the next recv. For
        // example, the text "17:123456789" gives seq 17 and a sent time of 123456789 ns.
        while ((pos = buffers[i].find("{\"log\":\"")) != std::string::npos) {
          size_t end = buffers[i].find('"', pos + 8);
          if (end == std::string::npos) break;
          std::string body = buffers[i].substr(pos + 8, end - pos - 8);
          // Drops everything up to the closing quote, so the next search starts after this event.
          buffers[i].erase(0, end + 1);
          auto colon = body.find(':');
          int seq = std::stoi(body.substr(0, colon));
          long long sent = std::stoll(body.substr(colon + 1));
          // Any gap or repeat marks the run as out of order. Setting next from seq lets the check
          // pick up again from the event that arrived.
          if (seq != next[i]) in_order = false;
          next[i] = seq + 1;
          latencies.push_back(arrived - sent);
          // A stream counts as done once its last event, with seq events_n - 1, has arrived.
          if (next[i] == events_n) ++done;
        }
      }
    }
  });

  auto start = Clock::now();
  for (int e = 0; e < events_n; ++e) {
    events::sendLog(std::to_string(e) + ":" + std::to_string(NowNs()));
    // Pauses 1 ms after every 50th event; with 1000 events that is 20 pauses.
    if (e % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reader.join();
  double total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

  std::sort(latencies.begin(), latencies.end());
  bool all = latencies.size() == size_t(subscribers) * size_t(events_n);
  auto pct = [&](double p) {
    // Index p*(n-1) into the sorted latencies, converted from ns to ms. With 1000 samples, p=0.5
    // gives index 499 and p=1.0 gives the maximum.
    return latencies.empty() ? 0.0 : latencies[size_t(p * double(latencies.size() - 1))] / 1e6;
  };
  std::printf("fan-out: %d subscribers x %d events: %zu delivered (%s), in order: %s\n",
              subscribers, events_n, latencies.size(), all ? "all" : "MISSING",
              in_order ? "yes" : "NO");
  std::printf("latency: median %.3f ms, p99 %.3f ms, max %.3f ms; wall %.0f ms\n", pct(0.5),
              pct(0.99), pct(1.0), total_ms);

  // Broadcast cost with one stalled subscriber (a queue that is never read) against none.
  for (int fd : fds) close(fd);
  // Waits until the server has dropped every closed stream, so the measurements below see only the
  // subscribers made here.
  while (events::SubscriberCount() > base_count)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string payload(1024, 'x');
  // Average time in nanoseconds of one sendLog over the given number of rounds.
  auto measure = [&](int rounds) {
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) events::sendLog(payload);
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / rounds;
  };
  // Both subscribers here are in-process queues that nothing reads. The first one is removed
  // before the second is measured.
  auto live = events::Subscribe();
  double with_none = measure(20000);
  events::Unsubscribe(live);
  auto stalled = events::Subscribe();
  double with_stalled = measure(20000);  // ~20 MB: the stalled queue hits its bound midway
  std::printf(
      "broadcast of 1 KiB: %.0f ns with one idle subscriber, %.0f ns with one stalled "
      "subscriber (pending after: %zu bytes, bound %zu)\n",
      with_none, with_stalled, stalled->pending_bytes(), events::kQueueLimitBytes);
  events::Unsubscribe(stalled);

  // The process exits with 1 unless every event reached every subscriber in order.
  server.Stop();
  serving.join();
  return all && in_order ? 0 : 1;
}
