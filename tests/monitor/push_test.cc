/*
 * Tests monitor::PostUpdateSyskanri, the handler for POST /action/updatesyskanri, against three
 * fake servers whose addresses the fixture writes into settings.json. A body that decodes is
 * answered 200 with no content. Its syskanris list goes to the one server whose configured address
 * equals the target exactly, and the host's /dorvik/status is probed afterwards whether or not
 * anything was sent. A body that fails to decode is answered with an Error that is also printed to
 * stdout, and neither a push nor a probe happens.
 */
#include <gtest/gtest.h>

#include "kestrum/stdout_capture.h"
#include "kestrum/three_servers.h"
#include "monitor/monitor.h"
#include "support/testing.h"

namespace {

using fakes::StdoutCapture;
using testing_support::StoreFixture;

class PushTest : public ::testing::Test, public StoreFixture, public fakes::ThreeServers {
 protected:
  // Settings are written before any Post so the handler finds the fakes' addresses; the podman
  // program points at a path the test never creates.
  PushTest() {
    env.programs.podman = dir.Join("no-podman");
    dir.Write("settings.json", fakes::SettingsFile(Settings()));
  }

  base::HandlerResult Post(const std::string& body) {
    base::Request req;
    req.method = "POST";
    req.path = "/action/updatesyskanri";
    req.body = body;
    return monitor::PostUpdateSyskanri(env, req);
  }
  // Pushes are counted across all three fakes, so a push to the wrong server also shows up; Probes
  // looks only at the host.
  std::size_t Pushes() const {
    return host->CountTo("/dorvik/update_syskanri") + facloud->CountTo("/dorvik/update_syskanri") +
           falocal->CountTo("/dorvik/update_syskanri");
  }
  std::size_t Probes() const { return host->CountTo("/dorvik/status"); }
};

TEST_F(PushTest, PushesToConfiguredTargetsThenProbes) {
  const std::string host_url = Settings().Host, cloud = Settings().FACloud,
                    local = Settings().FALocal;
  // For example, "field names" posts only KanriCd and expects it forwarded with lower-case keys
  // and kanritbl filled as "", while a target with an added trailing slash matches no server.
  struct Case {
    std::string name, body;
    fakes::FakeKestrum* to;  // nullptr: nothing is sent
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"lower-case keys",
       R"({"target":")" + host_url + R"(","syskanris":[{"kanricd":"1","kanritbl":"p"}]})",
       host.get(), R"([{"kanricd":"1","kanritbl":"p"}])"},
      {"field names", R"({"Target":")" + local + R"(","Syskanris":[{"KanriCd":"2"}]})",
       falocal.get(), R"([{"kanricd":"2","kanritbl":""}])"},
      {"any letter case", R"({"TARGET":")" + cloud + R"(","sysKANRIS":[]})", facloud.get(), "[]"},
      {"no list", R"({"target":")" + host_url + R"("})", host.get(), "[]"},
      {"unknown target", R"({"target":"http://127.0.0.1:1","syskanris":[]})", nullptr, ""},
      {"a configured address written differently", R"({"target":")" + host_url + R"(/"})", nullptr,
       ""},
      {"empty target", R"({"target":"","syskanris":[]})", nullptr, ""},
      {"no body", "", nullptr, ""},
  };
  for (const auto& c : cases) {
    // Requests are cleared for each case so counts and positions refer only to this Post.
    for (auto* fake : {host.get(), facloud.get(), falocal.get()}) fake->ClearRequests();
    StdoutCapture out;
    auto result = Post(c.body);
    ASSERT_TRUE(std::holds_alternative<base::Response>(result)) << c.name;
    const auto& answer = std::get<base::Response>(result);
    EXPECT_EQ(answer.status, 200) << c.name;
    EXPECT_EQ(answer.body, "") << c.name;
    EXPECT_EQ(answer.json, nullptr) << c.name;
    EXPECT_EQ(Probes(), 1u) << c.name;  // the probe runs whether or not anything was pushed
    if (!c.to) {
      EXPECT_EQ(Pushes(), 0u) << c.name;
      continue;
    }
    auto got = c.to->Requests();
    ASSERT_EQ(got.size(), 2u) << c.name;
    EXPECT_EQ(got[0].method, "POST");  // the push first, then the probe
    EXPECT_EQ(got[0].path, "/dorvik/update_syskanri");
    EXPECT_EQ(got[0].body, c.sent) << c.name;
    EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(got[1].path, "/dorvik/status");
    EXPECT_EQ(Pushes(), 1u) << c.name;
  }
}

// The push to the cloud server carries that server's user, password and client certificate as set
// in the fixture's settings.
TEST_F(PushTest, TheServersAccountAndCertificateAreUsed) {
  const std::string cloud = Settings().FACloud;
  Post(R"({"target":")" + cloud + R"(","syskanris":[]})");
  auto got = facloud->RequestsTo("/dorvik/update_syskanri");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].user, "dorvik");
  EXPECT_EQ(got[0].pass, "cloud-apikey");
  EXPECT_EQ(got[0].client_cn, "dorvik-cloud");
}

// A 500 from the target leaves the answer at 200, and the push is tried exactly once, with no
// retry.
TEST_F(PushTest, AServerThatRefusesThePushStillGivesOk) {
  fakes::Answer refused;
  refused.status = 500;
  host->SetAnswer("POST", "/dorvik/update_syskanri", refused);
  auto result = Post(R"({"target":")" + Settings().Host + R"(","syskanris":[]})");
  ASSERT_TRUE(std::holds_alternative<base::Response>(result));
  EXPECT_EQ(std::get<base::Response>(result).status, 200);
  EXPECT_EQ(host->CountTo("/dorvik/update_syskanri"), 1u);
  EXPECT_FALSE(log.Contains("update_syskanri"));  // nothing of the push is logged
}

TEST_F(PushTest, BodiesThatDoNotDecodeAnswerTheErrorWithoutProbing) {
  // Each body fails in a different way: not JSON, a non-string target, an object where the list
  // belongs, a top-level array, and only whitespace.
  for (const char* body : {"not json", R"({"target":5})", R"({"syskanris":{}})", "[]", "  "}) {
    StdoutCapture out;
    auto result = Post(body);
    ASSERT_TRUE(std::holds_alternative<base::Error>(result)) << body;
    EXPECT_EQ(out.Text(), std::get<base::Error>(result).text() + "\n") << body;
  }
  EXPECT_EQ(Pushes(), 0u);
  EXPECT_EQ(Probes(), 0u);
  // No status.json appears, so nothing was stored.
  EXPECT_FALSE(dir.Exists("status.json"));
}

}  // namespace
