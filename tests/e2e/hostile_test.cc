// Hostile local clients against the real binary: each attack gets its answer, the process
// lives on, and settings.json stays exactly as it was.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "e2e/process.h"

namespace {

using e2e::Raw;
using testing_support::TempDir;
using testing_support::WaitFor;
using namespace std::chrono_literals;

// Host header sent with every raw request built here.
const std::string kHost = "Host: 127.0.0.1:8800\r\n";
// These are the exact bytes of settings.json, including the final newline; every test compares the
// file with them byte for byte, so any rewrite, even one that only reformats, fails.
const std::string kSettings =
    R"({"apikey":"key-1","backuppath":"/srv/backup","facloud":"https://f.example","fatype":"facloud","host":"https://h.example","vmmemory":2})"
    "\n";

// Builds depth nested levels around a 1, for example [[[1]]] for depth 3, or {"a":{"a":1}} for
// depth 2. Six bytes per level covers the five-byte object opener and its closer.
std::string Nested(size_t depth, char open, char close) {
  std::string inner = open == '{' ? "" : "1";
  std::string text;
  text.reserve(depth * 6);
  for (size_t i = 0; i < depth; ++i)
    text += open == '{' ? std::string("{\"a\":") : std::string(1, open);
  text += open == '{' ? "1" : inner;
  text.append(depth, close);
  return text;
}

// Content-Length is the body's byte count; each extra header must end in CRLF.
std::string Post(const std::string& path, const std::string& body,
                 const std::string& headers = "") {
  return "POST " + path + " HTTP/1.1\r\n" + kHost + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A request with no body: the empty line after the headers ends it.
std::string Head(const std::string& method, const std::string& path, const std::string& headers) {
  return method + " " + path + " HTTP/1.1\r\n" + kHost + headers + "\r\n";
}

class Hostile : public ::testing::Test {
 protected:
  // The settings file exists with mode 0600 before the process starts, so every test begins from
  // the same known file.
  Hostile() {
    dir_.Write("settings.json", kSettings);
    ::chmod(dir_.Join("settings.json").c_str(), 0600);
    dorvik_ = std::make_unique<e2e::Process>(dir_);
    EXPECT_TRUE(e2e::WaitForServer());
  }
  // After every attack: the process lives and the console still answers.
  void ExpectHealthy(const std::string& attack) {
    EXPECT_TRUE(dorvik_->Alive()) << attack;
    EXPECT_EQ(e2e::Http("GET", "/dorvik").status, 200) << attack;
  }

  TempDir dir_;
  std::unique_ptr<e2e::Process> dorvik_;
};

TEST_F(Hostile, AttacksAreAnsweredAndNeitherEndTheProcessNorTouchSettings) {
  const std::string chunked_head =
      "POST /settings HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n";
  // Only the two cases whose bodies are shorter than declared set half_close.
  struct Attack {
    std::string name;
    std::string bytes;
    bool half_close;
    int status;  // the answer expected
  };
  // Expected answers: 400 for malformed framing, 413 for bodies that are too large, 431 for
  // oversized headers, 403 for cross-site requests and 500 for settings that are refused. /api
  // answers 200 even at 200000 levels.
  const std::vector<Attack> attacks = {
      // F1: nesting far beyond any settings document.
      {"settings array 100000 deep", Post("/settings", Nested(100000, '[', ']')), false, 500},
      {"settings object 80000 deep", Post("/settings", Nested(80000, '{', '}')), false, 500},
      {"settings array 60000 deep", Post("/settings", Nested(60000, '[', ']')), false, 500},
      {"api 200000 deep", Post("/api", Nested(200000, '[', ']')), false, 200},
      {"updatesyskanri 200000 deep", Post("/action/updatesyskanri", Nested(200000, '[', ']')),
       false, 413},
      {"updatesyskanri 1000 deep", Post("/action/updatesyskanri", Nested(1000, '[', ']')), false,
       500},
      // F2: bodies that do not arrive whole.
      {"declared 1000, sent {}",
       "POST /settings HTTP/1.1\r\n" + kHost + "Content-Length: 1000\r\n\r\n{}", true, 400},
      {"chunked without its last chunk", chunked_head + "2\r\n{}\r\n", true, 400},
      {"Content-Length -1", "POST /settings HTTP/1.1\r\n" + kHost + "Content-Length: -1\r\n\r\n{}",
       false, 400},
      {"Content-Length 12abc",
       "POST /settings HTTP/1.1\r\n" + kHost + "Content-Length: 12abc\r\n\r\n{}", false, 400},
      {"Content-Length 10 GB",
       "POST /settings HTTP/1.1\r\n" + kHost + "Content-Length: 10000000000\r\n\r\n{}", false, 413},
      {"length and chunked both",
       "POST /settings HTTP/1.1\r\n" + kHost +
           "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}",
       false, 400},
      // F5: size limits.
      {"100 MB settings declared",
       "POST /settings HTTP/1.1\r\n" + kHost + "Content-Length: 100000000\r\n\r\n", false, 413},
      {"2 MiB settings sent", Post("/settings", "{\"host\":\"" + std::string(2 << 20, 'a') + "\"}"),
       false, 413},
      {"a thousand headers",
       Head("GET", "/settings",
            [] {
              std::string h;
              for (int i = 0; i < 1000; ++i) h += "X-" + std::to_string(i) + ": y\r\n";
              return h;
            }()),
       false, 431},
      {"one 100 KiB header",
       Head("GET", "/settings", "X-Big: " + std::string(100 << 10, 'b') + "\r\n"), false, 431},
      // F7: a page of another site may not even read.
      {"cross-site GET /status", Head("GET", "/status", "Sec-Fetch-Site: cross-site\r\n"), false,
       403},
      {"same-site GET /settings", Head("GET", "/settings", "Sec-Fetch-Site: same-site\r\n"), false,
       403},
      {"cross-site POST /settings", Post("/settings", "{}", "Sec-Fetch-Site: cross-site\r\n"),
       false, 403},
      // F10, F11: values that are refused.
      {"fatype leaving the backup folder", Post("/settings", R"({"fatype":"../outside/escaped"})"),
       false, 500},
      {"vmmemory INT64_MAX",
       Post("/settings", R"({"fatype":"falocal","vmmemory":9223372036854775807})"), false, 500},
      {"negative vmstorage", Post("/settings", R"({"fatype":"falocal","vmstorage":-1})"), false,
       500},
  };
  // For each attack, the process must still answer, and even a refusal must carry X-Frame-Options;
  // settings.json must not change.
  for (const auto& [name, bytes, half_close, status] : attacks) {
    e2e::RawAnswer answer = Raw(bytes, half_close, 15s);
    EXPECT_EQ(answer.status, status) << name << "\n" << answer.all.substr(0, 300);
    EXPECT_NE(answer.headers.find("X-Frame-Options: DENY"), std::string::npos) << name;
    ExpectHealthy(name);
    EXPECT_EQ(dir_.Read("settings.json"), kSettings) << name;
  }
  // F5: no attack made the process hold the bodies it refused.
  EXPECT_LT(dorvik_->PeakRssKiB(), 120 * 1024);
}

TEST_F(Hostile, AStreamedHundredMegabytesIsCutOffEarly) {
  std::string flood = "POST /settings HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n";
  // The chunk size line is hexadecimal: 0x100000 bytes is 1 MiB, so 100 chunks make 100 MiB.
  const std::string chunk = "100000\r\n" + std::string(0x100000, 'x') + "\r\n";
  for (int i = 0; i < 100; ++i) flood += chunk;
  e2e::RawAnswer answer = Raw(flood, false, 20s);
  // Status 0 is accepted because the server may close the connection before any answer is read.
  EXPECT_TRUE(answer.status == 413 || answer.status == 0) << answer.all.substr(0, 200);
  EXPECT_TRUE(answer.closed);
  ExpectHealthy("chunked flood");
  EXPECT_EQ(dir_.Read("settings.json"), kSettings);
  EXPECT_LT(dorvik_->PeakRssKiB(), 120 * 1024);
}

// F3: a body that never comes holds no lock: another client saves meanwhile, and the silent
// one is answered 408 once its time is up.
TEST_F(Hostile, ABodyThatNeverComesHoldsNoLock) {
  // Ten bytes are declared and none are sent; the 40 s wait outlasts the server's timeout, so 408
  // is expected.
  std::thread silent([] {
    e2e::RawAnswer answer =
        Raw("POST /settings HTTP/1.1\r\n" + kHost + "Content-Length: 10\r\n\r\n", false, 40s);
    EXPECT_EQ(answer.status, 408);
  });
  std::this_thread::sleep_for(300ms);  // let the silent request reach the server first
  auto start = std::chrono::steady_clock::now();
  e2e::Answer saved = e2e::Http("POST", "/settings", R"({"fatype":"falocal","host":"y"})");
  EXPECT_EQ(saved.status, 200);
  // The save finishing within 5 s shows that the silent request holds no lock on the settings.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  silent.join();
  ExpectHealthy("silent body");
}

// F6, F8, F9, F11: log forging, modes, headers, pipelining.
TEST_F(Hostile, NoForgedLogLineModesHeadersAndPipelining) {
  // %0a and %20 decode to a newline and blanks in the path, and the foreign Origin gets the
  // request refused with 403.
  e2e::RawAnswer refused =
      Raw(Head("POST", "/x%0a2024/01/01%2000:00:00%20forged", "Origin: http://evil.example\r\n"));
  EXPECT_EQ(refused.status, 403);
  // The refusal is written to console.log after the answer, so the test waits for it to appear.
  ASSERT_TRUE(
      WaitFor([&] { return dir_.Read("console.log").find("cross-origin") != std::string::npos; }));
  const std::string log = dir_.Read("console.log");
  EXPECT_EQ(log.find("\n2024/01/01 00:00:00 forged"), std::string::npos) << log;
  EXPECT_NE(log.find("/x\\n2024/01/01 00:00:00 forged"), std::string::npos) << log;

  ::chmod(dir_.Join("settings.json").c_str(), 0644);
  // The file was widened to 0644 first; saving must narrow it back to 0600.
  EXPECT_EQ(e2e::Http("POST", "/settings", R"({"fatype":"falocal"})").status, 200);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Join("settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  e2e::Answer page = e2e::Http("GET", "/dorvik");
  for (const char* header :
       {"X-Frame-Options: DENY", "Content-Security-Policy: frame-ancestors 'none'",
        "X-Content-Type-Options: nosniff"}) {
    EXPECT_NE(page.headers.find(header), std::string::npos) << header;
  }
  EXPECT_NE(e2e::Http("GET", "/settings").headers.find("Cache-Control: no-store"),
            std::string::npos);

  // Both requests go out in one send; the second asks for close, so exactly two answers come back.
  e2e::RawAnswer two = Raw(Head("GET", "/_app/version.json", "") +
                           Head("GET", "/_app/version.json", "Connection: close\r\n"));
  size_t answers = 0;
  // Searching from at + 1 counts each status line once.
  for (size_t at = two.all.find("HTTP/1.1 200"); at != std::string::npos;
       at = two.all.find("HTTP/1.1 200", at + 1)) {
    ++answers;
  }
  EXPECT_EQ(answers, 2u) << two.all;
}

// F4: slow connections far beyond the connection limit, under a small descriptor limit:
// the process lives, and once the load is gone the console answers again.
TEST(HostileConnections, SlowConnectionsBeyondEveryLimit) {
  TempDir dir;
  dir.Write("settings.json", kSettings);
  e2e::Process dorvik(dir, {}, 200);
  ASSERT_TRUE(e2e::WaitForServer());
  std::vector<int> slow;
  // Connect can fail once the limits are reached, and those attempts are skipped. Each connection
  // sends only a request line, never the blank line that ends the headers, so it stays open and
  // incomplete; MSG_NOSIGNAL stops a closed peer from raising SIGPIPE.
  for (int i = 0; i < 400; ++i) {
    int fd = e2e::Connect();
    if (fd < 0) continue;
    const std::string part = "GET /events HTTP/1.1\r\n";
    send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  EXPECT_TRUE(dorvik.Alive());
  for (int fd : slow) close(fd);
  // Up to 30 s is allowed after the slow connections close for the console to answer again.
  EXPECT_TRUE(WaitFor([] { return e2e::Http("GET", "/dorvik").status == 200; }, 30s));
  EXPECT_TRUE(dorvik.Alive());
  EXPECT_EQ(dir.Read("settings.json"), kSettings);
}

}  // namespace
