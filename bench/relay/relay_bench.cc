// Relaying a 10 MB XML answer: POST /api on the local HTTP server, sent on over TLS to the
// fake Kestrum program (a process of its own, so its memory is not counted here), the
// answer read and dropped by a bare client. Also the same answer fetched directly with an
// upstream client, for comparison.
//
//   relay_bench [MB=10] [RUNS=5]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "kestrum/stdout_capture.h"
#include "kestrum/test_certs.h"
#include "support/testing.h"
#include "upstream/client.h"
#include "web/server.h"

// Passed to posix_spawn, so the fake server gets this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Finds the line that starts with field. For "VmRSS:   12345 kB", atol skips the spaces and stops
// at " kB", giving 12345. It returns -1 when the field is absent.
long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return -1;
}

// Appends rows until the text is within 8 bytes of the target, cuts it to bytes - 8 (possibly in
// the middle of a row), then closes it with the 8-byte "</data>\n". For 10,000,000 bytes that is
// 9,999,992 plus 8.
std::string Xml(std::size_t bytes) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<data>\n";
  for (int i = 0; out.size() < bytes - 8; ++i) {
    out += "<row id=\"" + std::to_string(i) +
           "\"><name>山田 太郎</name><kana>ヤマダ タロウ</kana></row>\n";
  }
  out.resize(bytes - 8);
  out += "</data>\n";
  return out;
}

// POST /api over a bare socket; the body is read and dropped. Gives the body's size.
std::size_t RelayOnce(int port, const std::string& item) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // A failed connect returns 0, the same result as a wrong answer.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  std::string req =
      "POST /api HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(item.size()) +
      "\r\nConnection: close\r\n\r\n" + item;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string head;
  std::size_t body = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    // Until the blank line that ends the head is seen, data is appended to head. The part after
    // the blank line in that chunk counts as body. Example: a 100-byte chunk whose "\r\n\r\n"
    // starts at index 56 adds 100 - 56 - 4 = 40 body bytes.
    if (head.find("\r\n\r\n") == std::string::npos) {
      head.append(buf, size_t(n));
      auto end = head.find("\r\n\r\n");
      if (end != std::string::npos) body += head.size() - end - 4;
    } else {
      body += size_t(n);
    }
  }
  ::close(fd);
  // Only an answer starting with "HTTP/1.1 200" gives a size. The count covers every byte after
  // the head until the server closes.
  return head.rfind("HTTP/1.1 200", 0) == 0 ? body : 0;
}

// Sorts the timings and takes the middle one. With an even number of runs this is the upper
// middle, e.g. index 2 of 4.
template <typename F>
double Median(int runs, F&& once) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    once();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // MB is decimal: 10 gives 10,000,000 bytes.
  const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::size_t bytes = mb * 1000 * 1000;

  testing_support::TempDir dir;
  base::Env env(base::RealClock(), base::RealFileSystem(), {dir.path(), ""});
  testing_support::LogCapture log;
  const fakes::TestCerts& certs = fakes::SharedTestCerts();
  { std::ofstream(dir.Join("answer.xml"), std::ios::binary) << Xml(bytes); }

  // The fake server, in a process of its own.
  std::vector<std::string> args = {FAKE_KESTRUM_BINARY, "--tls", certs.dir, "--answer",
                                   "POST /api/* 200 @" + dir.Join("answer.xml")};
  // posix_spawn takes char* arguments. The pointers point into args, which outlives the spawn.
  std::vector<char*> argv_fake;
  for (auto& s : args) argv_fake.push_back(s.data());
  argv_fake.push_back(nullptr);
  int out[2];
  // Both ends are close-on-exec. The dup2 onto stdout produces a descriptor without that flag, so
  // the fake keeps only its stdout end of the pipe.
  if (::pipe2(out, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv_fake[0], &actions, nullptr, argv_fake.data(), environ) != 0)
    return 1;
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  const std::string url = line.substr(line.find(' ') + 1);
  const std::string host = "https://onprem.localhost:" + url.substr(url.rfind(':') + 1);

  // These settings are written as settings.json into the folder that env was given.
  store::Settings s;
  s.Host = host;
  s.SelfCa = certs.ca_pem;
  s.SelfCert = certs.self_p12;
  s.SelfCertpass = fakes::TestCerts::kPassword;
  s.User = "u";
  dir.Write("settings.json", base::WriteJson(store::ToJson(s)) + "\n");

  const std::string item =
      R"({"url":"/api01rv2/bench?class=01","target":"dst","method":"POST","xml":"<data/>"})";
  // Builds an upstream client from the same settings and posts straight to the fake. It returns
  // the size of the answer body.
  auto direct_once = [&] {
    auto [client, err] = upstream::setupClient(host, s);
    auto [req, rerr] = upstream::NewRequest("POST", host + "/api/api01rv2/bench");
    req.body = "<data/>";
    return upstream::Do(client, req).value.body.size();
  };

  // Peak RSS of one relay (or one direct fetch) in a fresh child process each, so memory
  // kept by the allocator from an earlier run does not count.
  auto peak_in_child = [&](bool relay) -> std::pair<long, long> {
    int p[2];
    if (::pipe(p) != 0) return {-1, -1};
    pid_t child = ::fork();
    if (child == 0) {
      ::close(p[0]);
      // figures[0] is the RSS before the fetch and figures[1] the peak afterwards; a -1 stays
      // wherever a step failed.
      long figures[2] = {StatusKiB("VmRSS:"), -1};
      if (relay) {
        web::ServerOptions options;
        options.port = 0;
        web::Server server(env, options);
        // Here a false result from Bind means the port was bound.
        if (!server.Bind()) {
          std::thread serving([&] { server.Serve(); });
          // The "before" figure is taken after the server thread has started, so the server's own
          // footprint is included in it.
          figures[0] = StatusKiB("VmRSS:");
          // The peak is read only when the whole body came back.
          if (RelayOnce(server.port(), item) == bytes) figures[1] = StatusKiB("VmHWM:");
          server.Stop();
          serving.join();
        }
      } else if (direct_once() == bytes) {
        figures[1] = StatusKiB("VmHWM:");
      }
      (void)!::write(p[1], figures, sizeof figures);
      ::_exit(0);
    }
    ::close(p[1]);
    // If the child writes nothing, both figures stay at -1.
    long figures[2] = {-1, -1};
    (void)!::read(p[0], figures, sizeof figures);
    ::close(p[0]);
    ::waitpid(child, nullptr, 0);
    return {figures[0], figures[1]};
  };
  // The relay is measured first, then the direct fetch, each in a fresh child.
  auto [relay_before, relay_peak] = peak_in_child(true);
  auto [direct_before, direct_peak] = peak_in_child(false);

  web::ServerOptions options;
  options.port = 0;
  web::Server server(env, options);
  if (server.Bind()) return 1;
  std::thread serving([&] { server.Serve(); });
  std::size_t got = RelayOnce(server.port(), item);  // warm-up, and the size check
  // Median of the runs; each run opens a new connection.
  double relay = Median(runs, [&] { RelayOnce(server.port(), item); });
  double direct = Median(runs, direct_once);

  server.Stop();
  serving.join();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);

  std::printf("relay of a %zu-byte XML answer (%zu bytes came back), median of %d runs\n", bytes,
              got, runs);
  // Throughput is bytes / 1e6 / seconds; for example, 10,000,000 bytes in 0.5 s gives 20 MB/s.
  std::printf("  POST /api, end to end:          %.3f s (%.0f MB/s)\n", relay,
              double(bytes) / 1e6 / relay);
  std::printf("  fetched directly (no relay):    %.3f s\n", direct);
  // The figures are in KiB; dividing by 1024 gives MiB.
  std::printf("  peak RSS, one relay:            %.1f MiB (%.1f MiB before it)\n",
              relay_peak / 1024.0, relay_before / 1024.0);
  std::printf("  peak RSS, one direct fetch:     %.1f MiB (%.1f MiB before it)\n",
              direct_peak / 1024.0, direct_before / 1024.0);
  // The exit status is 0 only if the warm-up relay returned exactly the requested size.
  return got == bytes ? 0 : 1;
}
