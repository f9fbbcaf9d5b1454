/*
 * Drives a real web::Server over raw loopback TCP, so each test sees exactly the bytes answered,
 * or that none were. Every ServerTest builds the server on a port the system picks, runs Serve on
 * its own thread and, on teardown, stops it before joining that thread. Raw sends bytes and
 * gathers whatever comes back until a marker, the peer's close or a deadline. Request wraps it as
 * one request per connection with Connection: close, read to the close, and Body takes what
 * follows the head. LimitedServerTest reuses the same setup with short deadlines and a
 * four-connection bound.
 */
#include "web/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/embedded.h"
#include "base/json.h"
#include "events/events.h"
#include "store/settings.h"
#include "store/status.h"
#include "support/testing.h"
#include "support/time_scale.h"
#include "web/console_files.h"

namespace {

using testing_support::Scaled;
using testing_support::StoreFixture;
using testing_support::WaitFor;
using namespace std::chrono_literals;

// A bare client socket, so tests see exactly what went over the wire (or that nothing did).
class Raw {
 public:
  // Failures of socket or connect are not checked here; they surface later, when Send's byte-count
  // assertion fails.
  explicit Raw(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Raw() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  void Send(const std::string& s) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE,
    // which would end the test process. A short send fails the assertion and returns from Send
    // only.
    ASSERT_EQ(send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
  }
  // Reads until `until` appears, the peer closes, or the deadline passes.
  std::string ReadUntil(const std::string& until, std::chrono::milliseconds deadline = Scaled(5s)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      // An empty marker never matches, so ReadUntil("") keeps reading until the peer closes or the
      // deadline passes.
      if (!until.empty() && got_.find(until) != std::string::npos) break;
      pollfd p{fd_, POLLIN, 0};
      // Polling every 20 ms keeps the deadline checked often; a poll that times out or fails just
      // loops.
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      // An orderly close (0) and an error alike count as closed, which the tests read as the
      // server having ended the connection.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      // got_ keeps growing across calls and is returned whole, so a later ReadUntil also finds
      // markers in bytes read earlier.
      got_.append(buf, size_t(n));
    }
    return got_;
  }
  bool closed() const { return closed_; }
  // Half-closing tells the server that no more bytes will come, while its answer can still be
  // read.
  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }

 private:
  int fd_ = -1;
  std::string got_;
  bool closed_ = false;
};

class ServerTest : public ::testing::Test, public StoreFixture {
 protected:
  explicit ServerTest(web::ServerOptions options = {}) {
    // Port 0 lets the system choose a free port. port() is read after Bind, which is expected to
    // report no error, so it is the real port.
    options.port = 0;
    server_ = std::make_unique<web::Server>(env, options);
    EXPECT_FALSE(server_->Bind());
    port_ = server_->port();
    // Serve runs until Stop; the destructor calls Stop first, because join would otherwise wait
    // for a Serve that never returns.
    thread_ = std::thread([this] { server_->Serve(); });
  }
  ~ServerTest() override {
    server_->Stop();
    thread_.join();
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  // One request on a fresh connection; the whole answer as text.
  std::string Request(const std::string& method, const std::string& path,
                      const std::string& extra_headers = "", const std::string& body = "") {
    Raw c(port_);
    // Connection: close makes the server close after answering, so ReadUntil("") ends at the close
    // instead of at the deadline.
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + Host() +
                      "\r\nConnection: close\r\n" + extra_headers;
    // Every POST gets a Content-Length, 0 when the body is empty; other methods get one only when
    // they have a body.
    if (!body.empty() || method == "POST")
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    c.Send(req + "\r\n" + body);
    return c.ReadUntil("");
  }
  static std::string Body(const std::string& answer) {
    // The text after the first blank line, or "" when the head never ended, as when the server
    // closed without answering.
    auto p = answer.find("\r\n\r\n");
    return p == std::string::npos ? "" : answer.substr(p + 4);
  }

  std::unique_ptr<web::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

constexpr size_t kOneMiB = 1024 * 1024;

// The stored bytes of an embedded file, so answers are compared with exactly what was built in.
std::string Embedded(const char* path) { return std::string(base::FindEmbedded(path).value()); }

TEST_F(ServerTest, ConsolePathsFallBackToIndexAndFilesComeAsStored) {
  const std::string index = Embedded("html/index.html");
  // Console routes, unknown paths and attempts to climb out of the root, raw or percent-encoded,
  // all answer the entry page with 200.
  for (const char* path : {"/dorvik", "/dorvik/setup", "/diff", "/anything", "/", "/settings/",
                           "/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/_app/../../x"}) {
    std::string answer = Request("GET", path);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << path;
    EXPECT_EQ(Body(answer), index) << path;
  }
  std::string png = Request("GET", "/favicon.png");
  EXPECT_NE(png.find("Content-Type: image/png"), std::string::npos);
  EXPECT_EQ(Body(png), Embedded("html/favicon.png"));
  EXPECT_EQ(Body(Request("GET", "/index.html.gz")), Embedded("html/index.html.gz"));
  EXPECT_EQ(Body(Request("GET", "/_app/version.json")),
            std::string(R"({"version":")") + DORVIK_VERSION + "\"}");
  // Files named after their content may be kept by the browser; the entry page may not.
  std::string immutable;
  // The last embedded file under html/_app/immutable/ is used. substr(4) drops the leading "html",
  // so "html/_app/immutable/a.js" is requested as "/_app/immutable/a.js".
  for (const auto& f : base::EmbeddedFiles()) {
    if (std::string_view(f.path).starts_with("html/_app/immutable/")) immutable = f.path;
  }
  ASSERT_FALSE(immutable.empty());
  const std::string kept = Request("GET", immutable.substr(4));
  EXPECT_NE(kept.find("Cache-Control: public, max-age=31536000, immutable"), std::string::npos);
  EXPECT_EQ(Body(kept), Embedded(immutable.c_str()));
  // The entry page carries no Cache-Control header at all.
  EXPECT_EQ(Request("GET", "/dorvik").find("Cache-Control"), std::string::npos);
  // Whatever the browser accepts, the bytes come as stored: nothing is compressed on the way.
  const std::string accepted = Request("GET", "/", "Accept-Encoding: gzip, deflate, br\r\n");
  EXPECT_EQ(accepted.find("Content-Encoding"), std::string::npos);
  EXPECT_EQ(Body(accepted), index);
}

TEST(CleanPath, NeverLeavesTheRoot) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"/", "/"},      {"", "/"},           {"/a/./b", "/a/b"}, {"/a/../../b", "/b"},
               {"/../..", "/"}, {"//x//y/", "/x/y"}, {"a/b", "/a/b"}};
  // ".." never climbs above the root, repeated slashes collapse, a trailing slash goes and a
  // missing leading slash is added. For example, "/a/../../b" drops a, the second ".." stays at
  // "/", and the result is "/b".
  for (const auto& [in, want] : cases) EXPECT_EQ(web::CleanPath(in), want) << in;
}

TEST_F(ServerTest, LogsAnswerTheLast100000BytesOrTheWholeShortFileOrNothing) {
  // With no console.log, the body is empty.
  EXPECT_EQ(Body(Request("GET", "/logs")), "");
  std::string big;
  // Lines are appended until the text reaches 150000 bytes, so the last 100000 bytes start partway
  // through the file.
  for (int i = 0; big.size() < 150000; ++i) big += "line " + std::to_string(i) + "\n";
  dir.Write("console.log", big);
  std::string answer = Request("GET", "/logs");
  EXPECT_NE(answer.find("Content-Type: text/plain; charset=UTF-8"), std::string::npos);
  EXPECT_EQ(Body(answer), big.substr(big.size() - 100000));
  dir.Write("console.log", "short\n");
  EXPECT_EQ(Body(Request("GET", "/logs")), "short\n");
}

TEST_F(ServerTest, HandlerErrorsAnswer500WithAJsonString) {
  // A "null" settings body makes the handler fail, and the error comes back as a JSON string
  // followed by a newline.
  std::string answer = Request("POST", "/settings", "", "null");
  EXPECT_EQ(answer.rfind("HTTP/1.1 500", 0), 0u);
  EXPECT_NE(answer.find("Content-Type: application/json; charset=UTF-8"), std::string::npos);
  std::string body = Body(answer);
  ASSERT_GE(body.size(), 3u);
  EXPECT_EQ(body.front(), '"');
  EXPECT_EQ(body.substr(body.size() - 2), "\"\n");
  base::Response r = web::ErrorHandler(base::Error("a<b"), {});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(base::JsonBody(*r.json, false), "\"a\\u003cb\"\n");
}

TEST_F(ServerTest, RequestGuardRefusesForeignHostsAndCrossSitePosts) {
  struct {
    std::string method, headers;
    bool refused;
  } cases[] = {
      {"GET", "", false},
      {"GET", "Origin: http://evil.example\r\n", false},
      {"POST", "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n", false},
      {"POST", "Origin: http://localhost:" + std::to_string(port_) + "\r\n", false},
      {"POST", "Origin: http://evil.example\r\n", true},
      {"POST", "Origin: null\r\n", true},
      {"POST", "Sec-Fetch-Site: cross-site\r\n", true},
      {"POST", "Sec-Fetch-Site: same-origin\r\n", false},
      // A page of another site may not even read an API route.
      {"GET", "Sec-Fetch-Site: cross-site\r\n", true},
      {"GET", "Sec-Fetch-Site: same-site\r\n", true},
      {"GET", "Sec-Fetch-Site: same-origin\r\n", false},
      {"GET", "Sec-Fetch-Site: none\r\n", false},
  };
  // An empty settings object lets /settings answer normally, so a 403 can come only from the
  // guard.
  dir.Write("settings.json", "{}\n");
  for (const auto& [method, headers, refused] : cases) {
    std::string answer = Request(method, "/settings", headers, method == "POST" ? "{}" : "");
    EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0) == 0, refused) << method << " " << headers << answer;
    EXPECT_EQ(answer.find("Access-Control-"), std::string::npos);
  }
  // DNS rebinding: a foreign name for this address is refused, also for GET.
  for (const std::string& host : std::vector<std::string>{"evil.example:" + std::to_string(port_),
                                                          "127.0.0.1", "localhost:1"}) {
    // The Host header must name this server with its port. A foreign name, the bare address
    // without a port and localhost on another port are all refused with a JSON answer, GET
    // included.
    Raw c(port_);
    c.Send("GET /logs HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    std::string answer = c.ReadUntil("");
    EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << host;
    EXPECT_NE(answer.find("application/json"), std::string::npos);
  }
}

TEST_F(ServerTest, CrossSiteReadsOfConsoleFilesStayAllowed) {
  // The console's own files are what a browser navigates to; only API routes refuse.
  std::string page = Request("GET", "/dorvik", "Sec-Fetch-Site: cross-site\r\n");
  // Navigation to a console page passes even when it is cross-site; the API reads below are
  // refused, query string included.
  EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u);
  for (const char* path :
       {"/status", "/logs", "/events", "/settings", "/history?limit=5", "/latestdump"}) {
    EXPECT_EQ(Request("GET", path, "Sec-Fetch-Site: cross-site\r\n").rfind("HTTP/1.1 403", 0), 0u)
        << path;
  }
}

TEST_F(ServerTest, EveryAnswerCarriesTheSecurityHeadersAndApiAnswersAreNotStored) {
  dir.Write("settings.json", "{}\n");
  // The requests are made as the array is built, and they cover console files, API routes and
  // refusals with 400, 403 and 500. Each answer's head must carry the three framing and sniffing
  // headers, and must carry no-store exactly when the path is an API route.
  struct {
    std::string answer;
    bool no_store;
  } cases[] = {
      {Request("GET", "/dorvik"), false},
      {Request("GET", "/favicon.png"), false},
      {Request("GET", "/settings"), true},
      {Request("GET", "/logs"), true},
      {Request("GET", "/history?limit=5"), true},
      {Request("GET", "/history?limit=0"), true},  // 400
      {Request("GET", "/latestdump"), true},
      {Request("POST", "/settings", "", "null"), true},  // 500
      {Request("POST", "/api", "", "x"), true},
      {Request("GET", "/settings", "Sec-Fetch-Site: cross-site\r\n"), true},  // 403
      {Request("POST", "/settings", "Content-Length: -1\r\n"), true},         // 400
  };
  for (const auto& [answer, no_store] : cases) {
    // The head is what precedes the first blank line; the body is left out so its text cannot
    // match.
    const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    EXPECT_NE(head.find("X-Frame-Options: DENY"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Security-Policy: frame-ancestors 'none'"), std::string::npos)
        << head;
    EXPECT_NE(head.find("X-Content-Type-Options: nosniff"), std::string::npos) << head;
    EXPECT_EQ(head.find("Cache-Control: no-store") != std::string::npos, no_store) << head;
  }
  // /events never closes, so its head is read only up to the content type.
  Raw events(port_);
  events.Send("GET /events HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
  std::string head = events.ReadUntil("text/event-stream");
  EXPECT_NE(head.find("no-store"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Frame-Options: DENY"), std::string::npos) << head;
}

// The stored settings must be unchanged after every case, so no refused body is ever saved.
TEST_F(ServerTest, BodiesThatDoNotArriveWholeOrAreTooLargeAreRefusedAndChangeNothing) {
  const std::string stored = R"({"host":"kept"})"
                             "\n";
  dir.Write("settings.json", stored);
  const std::string post = "POST /settings HTTP/1.1\r\nHost: " + Host() + "\r\n";
  // Twenty chunks of 0x10000 (65536) bytes make 1310720 bytes, 1.25 MiB, which exceeds the
  // settings limit although no length is declared.
  const std::string big_chunks = [] {
    std::string body;
    const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    for (int i = 0; i < 20; ++i) body += chunk;  // 1.25 MiB of blanks
    return body;
  }();
  struct {
    const char* name;
    std::string bytes;
    // With half_close the client stops writing, so the server learns that the missing bytes of a
    // short body will never come.
    bool half_close;
    int status;
  } cases[] = {
      {"short body", post + "Content-Length: 1000\r\n\r\n{}", true, 400},
      {"chunked without the last chunk", post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n",
       true, 400},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", false,
       400},
      {"negative length", post + "Content-Length: -1\r\n\r\n{}", false, 400},
      {"length with letters", post + "Content-Length: 12abc\r\n\r\n{}", false, 400},
      {"two lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", false, 400},
      {"length and chunked", post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}",
       false, 400},
      {"other transfer coding", post + "Transfer-Encoding: gzip\r\n\r\n{}", false, 400},
      {"10 GB declared", post + "Content-Length: 10000000000\r\n\r\n", false, 413},
      {"settings over 1 MiB", post + "Content-Length: 1048577\r\n\r\n", false, 413},
      {"chunked settings over 1 MiB", post + "Transfer-Encoding: chunked\r\n\r\n" + big_chunks,
       false, 413},
      {"api over 16 MiB",
       "POST /api HTTP/1.1\r\nHost: " + Host() + "\r\nContent-Length: 16777217\r\n\r\n", false,
       413},
      {"action over 64 KiB",
       "POST /action/startvm HTTP/1.1\r\nHost: " + Host() + "\r\nContent-Length: 65537\r\n\r\n",
       false, 413},
      {"console path over 64 KiB",
       "PUT /x HTTP/1.1\r\nHost: " + Host() + "\r\nContent-Length: 65537\r\n\r\n", false, 413},
      {"refused before 100-continue",
       post + "Expect: 100-continue\r\nContent-Length: 5000000\r\n\r\n", false, 413},
  };
  // The size cases declare one byte over each limit: 1048577 for settings, 16777217 for /api and
  // 65537 for actions and other paths. Every refusal must also close the connection after
  // answering.
  for (const auto& [name, bytes, half_close, status] : cases) {
    Raw c(port_);
    c.Send(bytes);
    if (half_close) c.ShutdownWrite();
    std::string answer = c.ReadUntil("", Scaled(5s));
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(status), 0), 0u) << name << "\n" << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << name;
    EXPECT_TRUE(c.closed()) << name;
    EXPECT_EQ(dir.Read("settings.json"), stored) << name;
  }
  // A whole body of the same size passes (the limits are not off by one).
  std::string fits = "{\"host\":\"" + std::string(kOneMiB - 12, 'a') + "\"}";
  // The body is 9 bytes of {"host":", then kOneMiB - 12 letters, then 2 closing bytes: 1048575
  // bytes in all, and it must be saved with 200.
  ASSERT_EQ(fits.size(), kOneMiB - 1);
  EXPECT_EQ(Request("POST", "/settings", "", fits).rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(ServerTest, OversizedHeadsAreRefused) {
  std::string many;
  for (int i = 0; i < 150; ++i) many += "X-" + std::to_string(i) + ": y\r\n";
  // 150 short headers, or one header of 70 KiB (71680 bytes), each get 431 and a closed
  // connection.
  for (const std::string& headers : {many, "X-Big: " + std::string(70 << 10, 'b') + "\r\n"}) {
    Raw c(port_);
    c.Send("GET /logs HTTP/1.1\r\nHost: " + Host() + "\r\n" + headers + "\r\n");
    std::string answer = c.ReadUntil("", Scaled(5s));
    EXPECT_EQ(answer.rfind("HTTP/1.1 431", 0), 0u) << answer.substr(0, 200);
    EXPECT_TRUE(c.closed());
  }
  // Ninety ordinary headers are fine.
  std::string ninety;
  for (int i = 0; i < 90; ++i) ninety += "X-" + std::to_string(i) + ": y\r\n";
  // Ninety short headers stay under the bound and are answered normally.
  EXPECT_EQ(Request("GET", "/logs", ninety).rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(ServerTest, PipelinedRequestsAreAllAnswered) {
  dir.Write("console.log", "log text\n");
  Raw c(port_);
  const std::string get = "GET /logs HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n";
  const std::string post =
      "POST /api HTTP/1.1\r\nHost: " + Host() + "\r\nContent-Length: 1\r\n\r\nx";
  // Four requests go out in a single send, and the last one asks for close. Each must get its own
  // 200 answer, and the connection must then be closed.
  c.Send(get + post + get + "GET /logs HTTP/1.1\r\nHost: " + Host() +
         "\r\nConnection: close\r\n\r\n");
  std::string answers = c.ReadUntil("", Scaled(5s));
  size_t count = 0;
  for (size_t at = answers.find("HTTP/1.1 200"); at != std::string::npos;
       at = answers.find("HTTP/1.1 200", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 4u) << answers;
  EXPECT_TRUE(c.closed());
}

TEST_F(ServerTest, ARefusedRequestLogsItsPathOnOneLine) {
  // Once percent-decoded, the path holds CR, LF, spaces and an escape byte. The refusal's log
  // entry must stay one line, with those bytes written as \r, \n and \x1b, so the path cannot
  // start a second log line.
  Request("POST", "/x%0d%0a2024/01/01%2000:00:00%20forged%1b[2J",
          "Origin: http://evil.example\r\n");
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u) << log.Text();
  EXPECT_NE(lines[0].find("/x\\r\\n2024/01/01 00:00:00 forged\\x1b[2J"), std::string::npos)
      << lines[0];
}

TEST_F(ServerTest, FaultInAHandlerClosesTheConnectionWithoutAnAnswer) {
  dir.Write("settings.json", "{\"host\":");  // there, but not a JSON document
  Raw c(port_);
  c.Send("GET /settings HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
  // A handler fault ends the connection with no bytes written and logs the cause; the next request
  // is served normally.
  std::string answer = c.ReadUntil("");
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(answer, "");
  EXPECT_TRUE(log.Contains("settings.json: not a JSON document")) << log.Text();
  // The server goes on.
  EXPECT_EQ(Request("GET", "/logs").rfind("HTTP/1.1 200", 0), 0u);
}

// A fresh installation has no settings.json: every route answers, none faults.
TEST_F(ServerTest, FirstRunAnswersWithoutSettings) {
  // The expected body is kNoSettingsYet as a JSON string with its trailing newline.
  const std::string no_settings = base::JsonBody(base::Json(store::kNoSettingsYet), false);
  std::string answer = Request("GET", "/settings");
  EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer;
  EXPECT_NE(answer.find("Content-Type: application/json; charset=UTF-8"), std::string::npos);
  EXPECT_EQ(Body(answer), no_settings);

  // No status.json yet: an empty record; then whatever is stored.
  answer = Request("GET", "/status?reload=true");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  // With no status.json, reload=true answers the default Status record; once the file is written,
  // a plain GET shows the stored value.
  EXPECT_EQ(base::Json::parse(Body(answer)), store::ToJson(store::Status{}));
  dir.Write("status.json", R"({"vm_status":"err","progress_message":""})"
                           "\n");
  answer = Request("GET", "/status");
  EXPECT_EQ(base::Json::parse(Body(answer))["vm_status"], "err");

  // Every action answers 500 with the same text. None creates settings.json, and the progress
  // message stays empty.
  for (const char* action : {"startvm", "stopvm", "buildvm", "restorefacloud", "restorefalocal",
                             "backupfacloud", "backupfalocal", "updatesyskanri"}) {
    answer = Request("POST", std::string("/action/") + action);
    EXPECT_EQ(answer.rfind("HTTP/1.1 500", 0), 0u) << action << answer;
    EXPECT_EQ(Body(answer), no_settings) << action;
  }
  EXPECT_FALSE(log.Contains("======>")) << log.Text();
  EXPECT_FALSE(dir.Exists("settings.json"));
  EXPECT_EQ(base::Json::parse(dir.Read("status.json"))["progress_message"], "");

  // The first save makes the settings readable.
  EXPECT_EQ(Request("POST", "/settings", "", R"({"host":"x"})").rfind("HTTP/1.1 200", 0), 0u);
  answer = Request("GET", "/settings");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_EQ(base::Json::parse(Body(answer))["host"], "x");
}

TEST_F(ServerTest, PostWithoutLengthHasNoBodyAndDoesNotHang) {
  Raw c(port_);
  // There is no Content-Length and no Connection: close. The body is taken as empty, the handler
  // fails, and reading stops at the end of the JSON error string rather than at a close.
  c.Send("POST /settings HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
  std::string answer = c.ReadUntil("\"\n", 3s);
  EXPECT_EQ(answer.rfind("HTTP/1.1 500", 0), 0u) << answer;
}

TEST_F(ServerTest, EventStreamsFanOutAndADepartedClientIsRemovedOnce) {
  // before counts subscribers left over from other tests, so all counts here are relative to it.
  size_t before = events::SubscriberCount();
  Raw a(port_), b(port_);
  for (Raw* c : {&a, &b}) c->Send("GET /events HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
  // The event-stream head carries no-cache, and both subscribers must be registered before
  // anything is sent.
  EXPECT_NE(a.ReadUntil("text/event-stream").find("Cache-Control: no-cache"), std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return events::SubscriberCount() == before + 2; }));

  Request("POST", "/settings", "", R"({"host":"a<b"})");
  // A saved setting reaches every stream as one message, with "<" escaped as in other JSON
  // answers.
  const std::string data = "event: message\ndata: {\"settings\":{\"host\":\"a\\u003cb\"}}\n\n\n";
  EXPECT_NE(a.ReadUntil(data).find(data), std::string::npos);
  EXPECT_NE(b.ReadUntil(data).find(data), std::string::npos);

  Raw late(port_);
  late.Send("GET /events HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
  ASSERT_TRUE(WaitFor([&] { return events::SubscriberCount() == before + 3; }));
  // A stream that joins later gets nothing for 300 ms: nothing sent earlier is replayed to it.
  EXPECT_EQ(late.ReadUntil("data:", 300ms).find("data:"),
            std::string::npos);  // silent until something changes

  // Once b has closed, sending must not block on it. a still gets the message, b's subscription
  // goes away, and its closing is logged exactly once.
  b.Close();
  events::sendLog("after b left");  // must not wait for b
  ASSERT_TRUE(WaitFor([&] { return events::SubscriberCount() == before + 2; }));
  EXPECT_NE(a.ReadUntil("after b left").find("after b left"), std::string::npos);
  int closed_lines = 0;
  for (const auto& m : log.Messages()) closed_lines += m == "client connection is closed";
  EXPECT_EQ(closed_lines, 1);
}

TEST_F(ServerTest, ManyOpenEventStreamsDoNotStarveOtherRequests) {
  std::vector<std::unique_ptr<Raw>> streams;
  size_t before = events::SubscriberCount();
  // Twelve open streams must not keep a plain request from being answered.
  for (int i = 0; i < 12; ++i) {
    streams.push_back(std::make_unique<Raw>(port_));
    streams.back()->Send("GET /events HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
  }
  ASSERT_TRUE(WaitFor([&] { return events::SubscriberCount() == before + 12; }));
  EXPECT_EQ(Request("GET", "/logs").rfind("HTTP/1.1 200", 0), 0u);
}

// Short limits, so deadlines and the connection bound show in milliseconds (longer ones in
// sanitizer builds, which take longer than these to serve a request).
class LimitedServerTest : public ServerTest {
 protected:
  // request_deadline and max_connections are cut to 400 ms (scaled) and 4.
  static web::ServerOptions Limited() {
    web::ServerOptions o;
    o.request_deadline = Scaled(400ms);
    o.max_connections = 4;
    return o;
  }
  LimitedServerTest() : ServerTest(Limited()) {}
};

TEST_F(LimitedServerTest, ASlowRequestTimesOutHoldsNoLockAndStreamsKeepTheirLife) {
  const std::string stored = R"({"host":"kept"})"
                             "\n";
  dir.Write("settings.json", stored);
  // The event stream opens first, so it is older than the deadline when it is used at the end.
  Raw events(port_);
  events.Send("GET /events HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
  ASSERT_NE(events.ReadUntil("text/event-stream").find("200"), std::string::npos);

  Raw silent(port_);
  // silent declares 10 body bytes and sends none; slow_head below stops after its request line.
  silent.Send("POST /settings HTTP/1.1\r\nHost: " + Host() + "\r\nContent-Length: 10\r\n\r\n");
  Raw slow_head(port_);
  slow_head.Send("GET /logs HTTP/1.1\r\n");
  // Meanwhile another client saves: the silent one holds no lock.
  auto start = std::chrono::steady_clock::now();
  // The save must finish within 300 ms while silent waits, so a request waiting for its body
  // blocks no other save.
  EXPECT_EQ(Request("POST", "/settings", "", R"({"host":"new"})").rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, Scaled(300ms));

  // Past the deadline, silent gets 408 and is closed; slow_head is closed too, with no status
  // checked.
  EXPECT_EQ(silent.ReadUntil("", Scaled(3s)).rfind("HTTP/1.1 408", 0), 0u);
  EXPECT_TRUE(silent.closed());
  slow_head.ReadUntil("", Scaled(3s));
  EXPECT_TRUE(slow_head.closed());
  // The event stream outlived the deadline and still delivers.
  events::sendLog("still here");
  EXPECT_NE(events.ReadUntil("still here").find("still here"), std::string::npos);
}

TEST_F(LimitedServerTest, BeyondTheConnectionLimitNewConnectionsGet503UntilTheLoadIsGone) {
  std::vector<std::unique_ptr<Raw>> held;
  // Four event streams fill the four-connection bound; each is read up to its head, so it is being
  // served.
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Raw>(port_));
    held.back()->Send("GET /events HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
    held.back()->ReadUntil("text/event-stream");
  }
  // A fifth connection gets 503, still with the security headers. Once held.clear() closes the
  // streams, /dorvik is served again.
  std::string refused = Request("GET", "/dorvik");
  EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
  EXPECT_NE(refused.find("X-Frame-Options: DENY"), std::string::npos);
  held.clear();
  EXPECT_TRUE(WaitFor([&] { return Request("GET", "/dorvik").rfind("HTTP/1.1 200", 0) == 0; }));
}

}  // namespace
