// Many slow connections against the local interface: the server runs in a child process
// (default limits: 256 connections, 30 s per request) while the parent opens N connections
// that send half a request head and then nothing. Prints the server's peak thread count and
// peak RSS, and how long a new console request takes during the load and after it.
//
//   connections_bench [CONNECTIONS=2000] [HOLD_SECONDS=5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "web/server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Raises the soft limit on open descriptors to the hard limit, so the parent can hold thousands of
// sockets at once; the forked child inherits the raised limit. The results of getrlimit and
// setrlimit are not checked.
void RaiseDescriptorLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

// Reads /proc/<pid>/status one whitespace-separated word at a time. When a word equals key (with
// its colon, as in "VmRSS:"), the number after it is returned in the file's unit: KiB for memory
// fields, a plain count for "Threads:". It returns -1 when the key is absent or the file cannot be
// opened.
long StatusField(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string k;
  while (in >> k) {
    if (k == key) {
      long v = -1;
      in >> v;
      return v;
    }
  }
  return -1;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One console request on a fresh connection: its status (0: none) and time in ms.
std::pair<int, double> ConsoleRequest(int port) {
  auto start = Clock::now();
  int fd = Connect(port);
  // A failed connect reports status 0 and 0 ms; the after-load loop treats that as not yet
  // answered and tries again.
  if (fd < 0) return {0, 0};
  std::string req = "GET /dorvik HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n\r\n";
  // "Connection: close" makes the server end the connection after its answer, so the read loop
  // below ends when recv returns 0.
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Gives up after 60 s without data, so a request that never gets an answer still returns.
    if (poll(&p, 1, 60000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  close(fd);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // The status code is taken from characters 9 to 11 of "HTTP/1.1 200 ...". A reply of 12 bytes or
  // fewer counts as 0.
  int status = got.size() > 12 ? std::atoi(got.substr(9, 3).c_str()) : 0;
  return {status, ms};
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int hold_seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  RaiseDescriptorLimit();
  int ports[2];
  if (pipe(ports) != 0) return 1;
  pid_t child = fork();
  // In the child, port 0 lets the kernel choose a free port. A truthy result from Bind is treated
  // as failure here. The chosen port goes through the pipe, and Serve runs until the parent sends
  // SIGKILL.
  if (child == 0) {
    base::Env env(base::RealClock(), base::RealFileSystem());
    web::ServerOptions options;
    options.port = 0;
    web::Server server(env, options);
    if (server.Bind()) _exit(2);
    int port = server.port();
    if (write(ports[1], &port, sizeof port) != sizeof port) _exit(3);
    server.Serve();
    _exit(0);
  }
  int port = 0;
  // Blocks until the child has bound and written its port; no connection can succeed before that.
  if (read(ports[0], &port, sizeof port) != sizeof port) return 1;

  // Takes the idle baseline before any load, and reads the idle RSS after this request.
  auto [idle_status, idle_ms] = ConsoleRequest(port);
  const long idle_rss = StatusField(child, "VmRSS:");

  std::atomic<bool> sampling{true};
  long peak_threads = 0;
  // Samples the server's thread count every 20 ms. Only this thread writes peak_threads, and main
  // reads it only after join.
  std::thread sampler([&] {
    while (sampling) {
      peak_threads = std::max(peak_threads, StatusField(child, "Threads:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  auto open_start = Clock::now();
  std::vector<int> slow;
  // A request head without the final blank line. The server keeps waiting for the rest, so each
  // connection stays occupied until its per-request limit or until it is closed.
  const std::string half =
      "GET /dorvik HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (int i = 0; i < connections; ++i) {
    int fd = Connect(port);
    // Failed connects are skipped, so slow.size() reports how many connections actually opened.
    if (fd < 0) continue;
    send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  double open_s = std::chrono::duration<double>(Clock::now() - open_start).count();
  // Gives the server one second to accept the connections and read their heads before the console
  // request is timed.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto [during_status, during_ms] = ConsoleRequest(port);
  // Waits out the rest of the hold. With the default of 5, that is 1 s, then the request, then 4 s
  // more; a value of 0 or 1 adds no wait.
  std::this_thread::sleep_for(std::chrono::seconds(std::max(0, hold_seconds - 1)));
  const long load_threads = StatusField(child, "Threads:");

  for (int fd : slow) close(fd);
  auto after_start = Clock::now();
  int after_status = 0;
  double after_ms = 0;
  // Retries every 10 ms for up to 60 s. after_ms counts from the moment the slow clients closed,
  // so time spent on failed tries is included.
  while (Clock::now() - after_start < std::chrono::seconds(60)) {
    auto [s, ms] = ConsoleRequest(port);
    if (s == 200) {
      after_status = s;
      after_ms = std::chrono::duration<double, std::milli>(Clock::now() - after_start).count();
      static_cast<void>(ms);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sampling = false;
  sampler.join();
  // VmHWM is the child's peak resident size. It must be read before the kill, while /proc still
  // has the entry.
  const long peak_rss = StatusField(child, "VmHWM:");
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  std::printf("slow connections opened: %zu of %d in %.2f s\n", slow.size(), connections, open_s);
  std::printf("console request, idle: %d in %.1f ms\n", idle_status, idle_ms);
  std::printf("console request, during the load: %d in %.1f ms\n", during_status, during_ms);
  std::printf("console request, after the load: %d, %.1f ms after the clients left\n", after_status,
              after_ms);
  std::printf("server threads: peak %ld, at the end of the hold %ld\n", peak_threads, load_threads);
  std::printf("server RSS: idle %ld KiB, peak %ld KiB\n", idle_rss, peak_rss);
  return 0;
}
