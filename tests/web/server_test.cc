#include "web/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/embedded.h"
#include "events/events.h"
#include "support/testing.h"
#include "web/console_files.h"

namespace {

using testing_support::StoreFixture;
using testing_support::WaitFor;
using namespace std::chrono_literals;

// A bare client socket, so tests see exactly what went over the wire (or that nothing did).
class Raw {
 public:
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
    ASSERT_EQ(send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
  }
  // Reads until `until` appears, the peer closes, or the deadline passes.
  std::string ReadUntil(const std::string& until, std::chrono::milliseconds deadline = 5s) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      if (!until.empty() && got_.find(until) != std::string::npos) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got_.append(buf, size_t(n));
    }
    return got_;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  std::string got_;
  bool closed_ = false;
};

class ServerTest : public ::testing::Test, public StoreFixture {
 protected:
  ServerTest() {
    web::ServerOptions options;
    options.port = 0;
    server_ = std::make_unique<web::Server>(options);
    EXPECT_FALSE(server_->Bind());
    port_ = server_->port();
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
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + Host() +
                      "\r\nConnection: close\r\n" + extra_headers;
    if (!body.empty() || method == "POST") {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    c.Send(req + "\r\n" + body);
    return c.ReadUntil("");
  }
  static std::string Body(const std::string& answer) {
    auto p = answer.find("\r\n\r\n");
    return p == std::string::npos ? "" : answer.substr(p + 4);
  }

  std::unique_ptr<web::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

std::string Embedded(const char* path) { return std::string(base::FindEmbedded(path).value()); }

TEST_F(ServerTest, ConsolePathsFallBackToIndexAndFilesComeAsStored) {
  const std::string index = Embedded("html/index.html");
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
  EXPECT_EQ(Body(Request("GET", "/_app/version.json")), R"({"version":"1.0.3"})");
}

TEST(CleanPath, NeverLeavesTheRoot) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"/", "/"},      {"", "/"},           {"/a/./b", "/a/b"}, {"/a/../../b", "/b"},
               {"/../..", "/"}, {"//x//y/", "/x/y"}, {"a/b", "/a/b"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(web::CleanPath(in), want) << in;
}

TEST_F(ServerTest, LogsAnswerTheLast100000BytesOrTheWholeShortFileOrNothing) {
  EXPECT_EQ(Body(Request("GET", "/logs")), "");
  std::string big;
  for (int i = 0; big.size() < 150000; ++i) big += "line " + std::to_string(i) + "\n";
  dir.Write("console.log", big);
  std::string answer = Request("GET", "/logs");
  EXPECT_NE(answer.find("Content-Type: text/plain; charset=UTF-8"), std::string::npos);
  EXPECT_EQ(Body(answer), big.substr(big.size() - 100000));
  dir.Write("console.log", "short\n");
  EXPECT_EQ(Body(Request("GET", "/logs")), "short\n");
}

TEST_F(ServerTest, HandlerErrorsAnswer500WithAJsonString) {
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
  };
  for (const auto& [method, headers, refused] : cases) {
    std::string answer = Request(method, "/settings", headers, method == "POST" ? "{}" : "");
    EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0) == 0, refused) << method << " " << headers << answer;
    EXPECT_EQ(answer.find("Access-Control-"), std::string::npos);
  }
  // DNS rebinding: a foreign name for this address is refused, also for GET.
  for (const std::string& host : std::vector<std::string>{"evil.example:" + std::to_string(port_),
                                                          "127.0.0.1", "localhost:1"}) {
    Raw c(port_);
    c.Send("GET /logs HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    std::string answer = c.ReadUntil("");
    EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << host;
    EXPECT_NE(answer.find("application/json"), std::string::npos);
  }
}

TEST_F(ServerTest, FaultInAHandlerClosesTheConnectionWithoutAnAnswer) {
  Raw c(port_);
  c.Send("GET /settings HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
  std::string answer = c.ReadUntil("");
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(answer, "");
  EXPECT_TRUE(log.Contains("settings.json is not found"));
  // The server goes on.
  EXPECT_EQ(Request("GET", "/logs").rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(ServerTest, PostWithoutLengthHasNoBodyAndDoesNotHang) {
  Raw c(port_);
  c.Send("POST /settings HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
  std::string answer = c.ReadUntil("\"\n", 3s);
  EXPECT_EQ(answer.rfind("HTTP/1.1 500", 0), 0u) << answer;
}

TEST_F(ServerTest, EventStreamsFanOutAndADepartedClientIsRemovedOnce) {
  size_t before = events::SubscriberCount();
  Raw a(port_), b(port_);
  for (Raw* c : {&a, &b}) c->Send("GET /events HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
  EXPECT_NE(a.ReadUntil("text/event-stream").find("Cache-Control: no-cache"), std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return events::SubscriberCount() == before + 2; }));

  Request("POST", "/settings", "", R"({"host":"a<b"})");
  const std::string data = "event: message\ndata: {\"settings\":{\"host\":\"a\\u003cb\"}}\n\n\n";
  EXPECT_NE(a.ReadUntil(data).find(data), std::string::npos);
  EXPECT_NE(b.ReadUntil(data).find(data), std::string::npos);

  Raw late(port_);
  late.Send("GET /events HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
  ASSERT_TRUE(WaitFor([&] { return events::SubscriberCount() == before + 3; }));
  EXPECT_EQ(late.ReadUntil("data:", 300ms).find("data:"),
            std::string::npos);  // silent until something changes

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
  for (int i = 0; i < 12; ++i) {
    streams.push_back(std::make_unique<Raw>(port_));
    streams.back()->Send("GET /events HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
  }
  ASSERT_TRUE(WaitFor([&] { return events::SubscriberCount() == before + 12; }));
  EXPECT_EQ(Request("GET", "/logs").rfind("HTTP/1.1 200", 0), 0u);
}

}  // namespace
