/*
 * Tests web::PostAPI, which decodes a JSON item (url, target, method, xml) posted to /api and
 * relays it to one of three fake servers picked from the saved settings and the item's target.
 * Each case writes settings.json, posts, then checks which fake got exactly one request and how it
 * was formed: method, path after dot segments, query, user, headers and body. The answer's status
 * and type are then checked: some server answers pass through, while other statuses, transport
 * failures and cut-short bodies become 502 with a JSON error string and a stdout line that never
 * includes the query. Bodies that do not decode answer a state error and reach no server, and the
 * last test drives the whole local server over HTTP.
 */
#include "web/api_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/json.h"
#include "kestrum/stdout_capture.h"
#include "kestrum/three_servers.h"
#include "monitor/monitor.h"
#include "support/testing.h"
#include "web/server.h"

namespace {

using fakes::Answer;
using fakes::FakeKestrum;
using fakes::StdoutCapture;
using testing_support::StoreFixture;

// The base classes provide dir, env and the fakes host, facloud and falocal; the constructor saves
// the default settings so each test starts with a settings file.
class RelayTest : public ::testing::Test, public StoreFixture, public fakes::ThreeServers {
 protected:
  RelayTest() { Save(Settings()); }
  // Tests change this file between cases and see a different result, so settings are read on every
  // request.
  void Save(const store::Settings& s) { dir.Write("settings.json", fakes::SettingsFile(s)); }

  base::Response Post(const std::string& body) {
    base::Request req;
    req.method = "POST";
    req.path = "/api";
    req.body = body;
    auto result = web::PostAPI(env, req);
    // PostAPI returns a variant; std::get below throws if it holds anything but a Response.
    EXPECT_TRUE(std::holds_alternative<base::Response>(result));
    return std::get<base::Response>(result);
  }
  static std::string Item(const std::string& url, const std::string& target,
                          const std::string& method, const std::string& xml = "") {
    base::Json j = {
        {"url", url}, {"target", target}, {"method", method}, {"name", "n"}, {"xml", xml}};
    return base::WriteJson(j);
  }
  // The text of a JSON-string answer.
  static std::string JsonText(const base::Response& r) {
    // Error answers carry a JSON string whose text is itself JSON.
    EXPECT_TRUE(r.json != nullptr);
    return r.json ? r.json->get<std::string>() : std::string();
  }
};

TEST_F(RelayTest, RoutesAndFormsTheRequest) {
  struct Case {
    std::string name, body, fatype;
    FakeKestrum* to;
    std::string method, path, query;
    bool has_query;
    std::string user;
  };
  // Read from the cases: target "src" goes to the server named by Fatype as the "dorvik" user,
  // while "SRC", "dst" or an empty target go to host as "clinic-user"; methods other than "POST",
  // such as "post", send a GET.
  const std::vector<Case> cases = {
      {"src with one ? goes to FACloud", Item("/api01rv2/patientgetv2?id=1&class=01", "src", "GET"),
       "facloud", facloud.get(), "GET", "/api/api01rv2/patientgetv2", "id=1&class=01", true,
       "dorvik"},
      {"src with falocal", Item("/x?a=b", "src", "GET"), "falocal", falocal.get(), "GET", "/api/x",
       "a=b", true, "clinic-user"},
      {"SRC in capitals is production", Item("/x", "SRC", "GET"), "facloud", host.get(), "GET",
       "/api/x", "", false, "clinic-user"},
      {"an empty query is not sent", Item("/x?", "dst", "GET"), "facloud", host.get(), "GET",
       "/api/x", "", false, "clinic-user"},
      {"post in lower case sends a GET", Item("/x", "", "post", "<a/>"), "facloud", host.get(),
       "GET", "/api/x", "", false, "clinic-user"},
      {"dot segments leave /api only", Item("/../../../x", "", "GET"), "facloud", host.get(), "GET",
       "/x", "", false, "clinic-user"},
      {"no body at all", "", "facloud", host.get(), "GET", "/api", "", false, "clinic-user"},
      {"keys in any case", R"({"URL":"/k","Target":"src","METHOD":"GET"})", "facloud",
       facloud.get(), "GET", "/api/k", "", false, "dorvik"},
      // The account is the server's, whatever the relayed text says.
      {"domain text in the query", Item("/x?next=kestrum.cloud", "", "GET"), "facloud", host.get(),
       "GET", "/api/x", "next=kestrum.cloud", true, "clinic-user"},
  };
  Answer xml;
  xml.body = "<xmlresult/>";
  xml.content_type = "application/xml";
  // The wildcard answers outside /api too, so the dot-segment case that reaches "/x" still gets a
  // reply.
  host->SetAnswer("GET", "/*", xml);  // also outside /api
  for (const auto& c : cases) {
    store::Settings s = Settings();
    s.Fatype = c.fatype;
    Save(s);
    for (auto* fake : {host.get(), facloud.get(), falocal.get()}) fake->ClearRequests();
    base::Response r = Post(c.body);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.content_type, base::kTextContentType) << c.name;
    EXPECT_EQ(r.body, "<xmlresult/>") << c.name;
    auto got = c.to->Requests();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].method, c.method) << c.name;
    EXPECT_EQ(got[0].path, c.path) << c.name;
    EXPECT_EQ(got[0].has_query, c.has_query) << c.name;
    EXPECT_EQ(got[0].query, c.query) << c.name;
    EXPECT_EQ(got[0].user, c.user) << c.name;
    EXPECT_EQ(got[0].Header("Connection"), "keep-alive") << c.name;
    // A GET carries no body even when the item has xml.
    EXPECT_EQ(got[0].body_size, 0) << c.name;
    // The request reaches one server and no other.
    EXPECT_EQ(host->Requests().size() + facloud->Requests().size() + falocal->Requests().size(),
              1u);
  }
}

// The fake servers' HTTP library refuses a target with a second "?", so a bare socket
// stands in for the server here and records the request line as it arrives.
TEST_F(RelayTest, ASecondQuestionMarkStaysInTheQuery) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  // bind used port 0, so getsockname reads back the port that was actually given.
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string head;
  std::thread server([&] {
    int c = accept(listener, nullptr, nullptr);
    char buf[4096];
    // Reads until the end of the headers; the request line is all the test needs.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, size_t(n));
    }
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    // MSG_NOSIGNAL keeps a closed client from raising SIGPIPE in the test process.
    send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(c);
  });
  store::Settings s = Settings();
  s.Host = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  Save(s);
  base::Response r = Post(Item("/x?a=1?b=2", "dst", "GET"));
  // Joined before head is read, so the server thread has finished writing it.
  server.join();
  close(listener);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /api/x?a=1?b=2 HTTP/1.1");
}

TEST_F(RelayTest, PostsCarryTheXmlBody) {
  // An empty body and one with non-ASCII text and an entity must both arrive byte for byte.
  for (const std::string xml : {"", "<data><patient id=\"1\">山田 &amp; 子</patient></data>"}) {
    host->ClearRequests();
    base::Response r = Post(Item("/orca12/patientmodv2?class=01", "", "POST", xml));
    EXPECT_EQ(r.status, 200);
    auto got = host->Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].body, xml);
    EXPECT_EQ(got[0].Header("Content-Type"), "application/xml");
    EXPECT_EQ(got[0].query, "class=01");
  }
}

TEST_F(RelayTest, AnswersByTheServersStatusAndType) {
  struct Case {
    const char* name;
    int status;
    const char* type;
    int want_status;
    std::string want_type;
    const char* stdout_line;
  };
  // Only an exact "application/zip" keeps its type; a parameter or capital letters fall back to
  // the text type, and any status other than 200 becomes 502 with a JSON error.
  const Case cases[] = {
      {"zip", 200, "application/zip", 200, "application/zip", ""},
      {"zip with a parameter", 200, "application/zip; name=a", 200, base::kTextContentType, ""},
      {"ZIP in capitals", 200, "Application/Zip", 200, base::kTextContentType, ""},
      {"xml", 200, "application/xml", 200, base::kTextContentType, ""},
      {"404", 404, "application/xml", 502, base::kJsonContentType, "Error response:  404\n"},
      {"204", 204, "application/xml", 502, base::kJsonContentType, "Error response:  204\n"},
  };
  std::string bytes = "PK\x03\x04";
  // Built with an explicit length so the NUL and high bytes are all kept.
  bytes += std::string("\0\xff\x80zip", 6);
  for (const auto& c : cases) {
    Answer a;
    a.status = c.status;
    a.content_type = c.type;
    a.body = bytes;
    host->SetApiAnswer(a);
    StdoutCapture out;
    base::Response r = Post(Item("/x", "", "GET"));
    EXPECT_EQ(r.status, c.want_status) << c.name;
    EXPECT_EQ(r.content_type, c.want_type) << c.name;
    EXPECT_EQ(out.Text(), c.stdout_line) << c.name;
    if (c.want_status == 200) {
      EXPECT_EQ(r.body, bytes) << c.name;
    } else {
      EXPECT_EQ(JsonText(r), "{\"error\":\"Error response: " + std::to_string(c.status) + "\"}");
      // The error payload is JSON text wrapped in a JSON string, so the encoded body escapes it a
      // second time.
      EXPECT_EQ(base::JsonBody(*r.json, false),
                "\"{\\\"error\\\":\\\"Error response: " + std::to_string(c.status) + "\\\"}\"\n");
    }
  }
}

TEST_F(RelayTest, FailuresAnswer502WithTheErrorText) {
  struct Case {
    const char* name;
    std::function<void(store::Settings&)> change;
    std::string error_start;
    std::string stdout_start;
  };
  const std::vector<Case> cases = {
      {"no address", [](store::Settings& s) { s.Host = ""; }, "host is empty",
       "setupClient error.  host is empty"},
      {"no authority file", [](store::Settings& s) { s.SelfCa = "/none.pem"; },
       "open /none.pem:", "setupClient error.  open /none.pem:"},
      {"nobody listening", [](store::Settings& s) { s.Host = "http://127.0.0.1:1"; },
       "Get \"http://127.0.0.1:1/api/x\": ",
       "リクエストの送信に失敗:  Get \"http://127.0.0.1:1/api/x\""},
      {"address does not parse", [](store::Settings& s) { s.Host = "https://bad host"; },
       "Get \"\": ", "リクエストの送信に失敗:  Get \"\": "},
  };
  for (const auto& c : cases) {
    store::Settings s = Settings();
    c.change(s);
    Save(s);
    StdoutCapture out;
    // The query text must not appear in the stdout line of any failure.
    base::Response r = Post(Item("/x?secret-query", "", "GET"));
    EXPECT_EQ(r.status, 502) << c.name;
    EXPECT_EQ(r.content_type, base::kJsonContentType);
    std::string text = JsonText(r);
    EXPECT_TRUE(text.starts_with("{\"error\":\"" + c.error_start)) << c.name << ": " << text;
    EXPECT_TRUE(text.ends_with("\"}")) << text;
    EXPECT_TRUE(out.Text().starts_with(c.stdout_start)) << c.name << ": " << out.Text();
    EXPECT_EQ(out.Text().find("secret-query"), std::string::npos);
  }
}

TEST_F(RelayTest, AnAnswerCutShortIsAFailureNotAShortBody) {
  host->SetHandler("GET", "/api/*",
                   [](const httplib::Request&, const fakes::Recorded&, httplib::Response& res) {
                     // Declares 100000 bytes but sends only 9 and then stops, so the client sees
                     // the connection end early.
                     res.set_content_provider(100000, "application/xml",
                                              [](size_t offset, size_t, httplib::DataSink& sink) {
                                                if (offset > 0)
                                                  return false;  // the connection breaks off
                                                sink.write("<partial>", 9);
                                                return true;
                                              });
                   });
  StdoutCapture out;
  base::Response r = Post(Item("/x", "", "GET"));
  // The partial body must not pass as a 200 answer.
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(out.Contains("リクエストの送信に失敗: "));
}

TEST_F(RelayTest, BodiesThatDoNotDecodeGetTheStateError) {
  // A single blank is a decode failure, whereas an entirely empty body is relayed as a bare GET
  // /api in the routing test.
  for (const char* body : {"{not json", R"({"url":5})", "[1,2]", " "}) {
    StdoutCapture out;
    base::Response r = Post(body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.content_type, base::kJsonContentType);
    EXPECT_EQ(base::JsonBody(*r.json, false), "\"{\\\"state\\\":\\\"error\\\"}\"\n");
    EXPECT_TRUE(out.Text().starts_with("Error: Bind ")) << out.Text();
  }
  // No body that fails to decode reaches the server.
  EXPECT_TRUE(host->Requests().empty());
}

TEST_F(RelayTest, TheLocalServerRoutesStatusPushAndRelay) {
  // Points the podman program at a path in the store that was never written.
  env.programs.podman = dir.Join("no-podman");
  web::ServerOptions options;
  // Port 0 lets Bind choose a free port, read back through server.port().
  options.port = 0;
  web::Server server(env, options);
  ASSERT_FALSE(server.Bind());
  // Serve blocks on its thread until Stop is called at the end.
  std::thread serving([&] { server.Serve(); });
  httplib::Client client("127.0.0.1", server.port());

  auto status = client.Get("/status?reload=true");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->get_header_value("Content-Type"), base::kJsonContentType);
  EXPECT_EQ(base::Json::parse(status->body)["server_status"], "ok");

  auto relayed = client.Post("/api", Item("/x?y=1", "src", "GET"), "application/json");
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->status, 200);
  EXPECT_EQ(relayed->body, "<xmlresult/>");
  EXPECT_EQ(facloud->RequestsTo("/api/x").size(), 1u);

  // A push whose target is the FALocal setting is expected to reach falocal at
  // /dorvik/update_syskanri.
  auto pushed = client.Post("/action/updatesyskanri",
                            R"({"target":")" + Settings().FALocal + R"(","syskanris":[]})",
                            "application/json");
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->status, 200);
  EXPECT_EQ(pushed->body, "");
  EXPECT_EQ(falocal->RequestsTo("/dorvik/update_syskanri").size(), 1u);

  // Stop must come before the join, or the serving thread never returns.
  server.Stop();
  serving.join();
}

}  // namespace
