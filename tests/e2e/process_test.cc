/*
 * Runs the real binary through e2e::Process and checks what happens at start and on the console.
 * Checked are headless serving of the console page, the clearing of a stale progress message in
 * status.json, the settings GET/POST round trip, the exit of a second copy that cannot bind port
 * 8800, and the BUILD_MODE switch. Each test uses fresh TempDirs and a Process whose destructor
 * kills it. WaitForServer must succeed before any Http call.
 */
#include "e2e/process.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace {

using e2e::Http;
using testing_support::TempDir;
using testing_support::WaitFor;
using namespace std::chrono_literals;

TEST(Process, StartsHeadlessClearsAStaleMessageAndServesTheConsole) {
  TempDir dir;
  // The status.json written before start holds a progress message. Only that field is expected to
  // be cleared, while vm_status keeps its value.
  dir.Write("status.json", R"({"vm_status":"ok","progress_message":"仮想環境を再構築中です"})"
                           "\n");
  e2e::Process dorvik(dir);
  ASSERT_TRUE(e2e::WaitForServer()) << dir.Read("console.log");

  e2e::Answer page = Http("GET", "/dorvik");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.headers.find("text/html"), std::string::npos);
  EXPECT_NE(page.body.find("lang=\"ja-JP\""), std::string::npos);

  std::string log = dir.Read("console.log");
  EXPECT_NE(log.find("tray icon is off"), std::string::npos) << log;
  // The stale progress message was cleared at start (before the server came up).
  auto status = base::Json::parse(dir.Read("status.json"));
  EXPECT_EQ(status["progress_message"], "");
  EXPECT_EQ(status["vm_status"], "ok");
}

TEST(Process, SettingsRoundTripAndGetBeforeAnySettingsAnswers404) {
  TempDir dir;
  e2e::Process dorvik(dir);
  ASSERT_TRUE(e2e::WaitForServer());
  // With no settings.json yet, the GET must answer 404 with a message. It must also leave no panic
  // line on stdout and no "======>" in console.log.
  e2e::Answer none = Http("GET", "/settings");
  EXPECT_EQ(none.status, 404);  // a fresh installation, not a fault
  EXPECT_NE(none.body.find("まだ設定が登録されていません"), std::string::npos) << none.body;
  EXPECT_EQ(dorvik.Stdout().find("http: panic serving"), std::string::npos);
  EXPECT_EQ(dir.Read("console.log").find("======>"), std::string::npos);

  e2e::Answer saved = Http("POST", "/settings", R"({"host":"x","ca":"","vmmemory":2})");
  EXPECT_EQ(saved.status, 200);
  // The saved file has its keys sorted and ends in a newline. The pretty read then also shows
  // dorvikmode "normal", which was never posted.
  EXPECT_EQ(dir.Read("settings.json"), R"({"ca":"","host":"x","vmmemory":2})"
                                       "\n");
  e2e::Answer read = Http("GET", "/settings?pretty=1");
  EXPECT_EQ(read.status, 200);
  EXPECT_NE(read.body.find("\n  \"host\": \"x\""), std::string::npos) << read.body;
  EXPECT_NE(read.body.find("\"dorvikmode\": \"normal\""), std::string::npos);
}

TEST(Process, ASecondCopyCannotBindAndExitsWithStatus1) {
  TempDir first_dir, second_dir;
  e2e::Process first(first_dir);
  ASSERT_TRUE(e2e::WaitForServer());
  // Started in another folder while the first copy holds port 8800. It must exit with status 1 and
  // log the bind error.
  e2e::Process second(second_dir);
  EXPECT_EQ(second.WaitExit(20s), 1);
  EXPECT_NE(second_dir.Read("console.log")
                .find("listen tcp 127.0.0.1:8800: bind: address already in use"),
            std::string::npos)
      << second_dir.Read("console.log");
  EXPECT_EQ(Http("GET", "/_app/version.json").status, 200);  // the first one goes on
}

TEST(Process, DevModeOnlyForExactlyDEV) {
  TempDir dir;
  // Lowercase "dev" does not switch on dev mode, so the console is served as usual.
  e2e::Process dorvik(dir, {{"BUILD_MODE", "dev"}});
  ASSERT_TRUE(e2e::WaitForServer());
  EXPECT_EQ(Http("GET", "/dorvik").status, 200);
  // Killing the first copy frees port 8800 before the next one starts.
  dorvik.Kill();

  TempDir dev_dir;
  e2e::Process dev(dev_dir, {{"BUILD_MODE", "DEV"}});
  // Nothing listens on 5173 here: the proxy answers 502 instead of the console files.
  ASSERT_TRUE(WaitFor([] { return Http("GET", "/dorvik").status == 502; }, 20s));
}

}  // namespace
