// Every action route writes an "action" history entry with the outcome of the work.
#include "web/routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json.h"
#include "history/history.h"
#include "store/settings.h"
#include "store/status.h"
#include "support/testing.h"

namespace {

using testing_support::StoreFixture;

// Each test gets settings whose cloud address is port 1 on the loopback address, so cloud loads
// and backups fail, and a status file with no progress message. Every history entry written during
// the test is collected in entries.
class ActionRoutesTest : public ::testing::Test, public StoreFixture {
 protected:
  ActionRoutesTest() {
    dir.Write(
        "settings.json",
        R"({"host":"","facloud":"http://127.0.0.1:1","falocal":"","fatype":"facloud","backuppath":")" +
            dir.path() + "\"}\n");
    dir.Write("status.json", R"({"progress_message":""})"
                             "\n");
    // The observer lambda holds this, so the destructor clears it; otherwise an entry journaled
    // after the fixture is gone would be pushed into a destroyed vector.
    history::SetObserver([this](const base::Json& e) { entries.push_back(e); });
  }
  ~ActionRoutesTest() override { history::SetObserver(nullptr); }

  // Calls the handler of the first POST route with exactly this path straight from
  // RouteTable(env), with no server or socket in between. An unknown path is a non-fatal failure
  // and returns an Error, so the calling test still runs its checks.
  base::HandlerResult Post(const std::string& path, const std::string& body = "") {
    for (const auto& route : web::RouteTable(env)) {
      if (route.method != "POST" || route.path != path) continue;
      base::Request req;
      req.method = "POST";
      req.path = path;
      req.body = body;
      return route.handler(req);
    }
    ADD_FAILURE() << "no route " << path;
    return base::Error("no route");
  }

  std::vector<base::Json> entries;
};

// Each case sets the progress message, clears the collected entries and posts once. Exactly one
// "action" entry must follow, and its outcome and reason must reflect what the work did; the HTTP
// answer is checked on its own.
TEST_F(ActionRoutesTest, OutcomesAreJournaledAsTheWorkWentNotAsTheAnswerSays) {
  const struct {
    const char* name;
    const char* path;
    const char* body;
    std::string shown;  // progress message standing in the way, "" for none
    int answer;         // 200, or 500 for an error
    const char* outcome;
    // The prefix the journaled reason must have; "" accepts any reason, and the presence check
    // further down decides whether one must exist at all.
    std::string reason_start;
  } cases[] = {
      // A load that fails answers with the reason, and the history says the same.
      {"load fails", "/action/restorefacloud", "", "", 500, "failed", "Post \""},
      {"backup fails", "/action/backupfacloud", "", "", 500, "failed", "Post \""},
      {"refused", "/action/restorefacloud", "", "バックアップを作成中", 500, "refused",
       "すでに起動中です。"},
      {"serial numbers pushed", "/action/updatesyskanri", R"({"target":"","syskanris":[]})", "",
       200, "ok", ""},
      {"serial numbers unreadable", "/action/updatesyskanri", "[", "", 500, "failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for every case, so a refusing progress message from one case does not carry into
    // the next.
    dir.Write("status.json", "{\"progress_message\":\"" + c.shown + "\"}\n");
    entries.clear();
    base::HandlerResult result = Post(c.path, c.body);
    // A Response stands for the 200 answer and an Error for the 500, since the handler result
    // holds one or the other.
    EXPECT_EQ(std::holds_alternative<base::Response>(result), c.answer == 200);
    std::vector<base::Json> actions;
    // Only "action" entries count; entries of other kinds that the work may journal are ignored.
    for (const auto& e : entries) {
      if (e["kind"] == "action") actions.push_back(e);
    }
    ASSERT_EQ(actions.size(), 1u);
    // The journaled name is the path without its "/action/" prefix, e.g. "/action/updatesyskanri"
    // gives "updatesyskanri".
    EXPECT_EQ(actions[0]["action"], std::string(c.path).substr(std::string("/action/").size()));
    EXPECT_EQ(actions[0]["outcome"], c.outcome);
    // value("reason", "") yields "" when the key is missing, and every string starts with "", so a
    // "" prefix passes either way.
    EXPECT_TRUE(actions[0].value("reason", "").starts_with(c.reason_start)) << actions[0].dump();
    // A reason is present exactly when the outcome is not "ok".
    EXPECT_EQ(actions[0].contains("reason"), std::string(c.outcome) != "ok");
  }
}

TEST_F(ActionRoutesTest, AnActionRefusedForWantOfSettingsIsJournaledAsFailed) {
  // Without settings.json the route stops at its settings check: the answer is an Error carrying
  // kNoSettingsYet, and the journal records the same text as a failure. Here all entries are
  // counted, not only "action" ones.
  ASSERT_EQ(::unlink((dir.path() + "/settings.json").c_str()), 0);
  base::HandlerResult result = Post("/action/backupfacloud");
  const auto* err = std::get_if<base::Error>(&result);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->text(), store::kNoSettingsYet);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["action"], "backupfacloud");
  EXPECT_EQ(entries[0]["outcome"], "failed");
  EXPECT_EQ(entries[0]["reason"], store::kNoSettingsYet);
}

TEST_F(ActionRoutesTest, ARebuildAskedForWhileOneRunsIsJournaledAsRefused) {
  // A nonzero Processing marks a rebuild as running. It is reset before the assertions, so a
  // failed ASSERT's early return cannot leave it set; standard output is captured and dropped to
  // keep whatever the route prints out of the test output.
  env.activity.Processing.store(1);
  testing::internal::CaptureStdout();
  base::HandlerResult result = Post("/action/buildvm");
  testing::internal::GetCapturedStdout();
  env.activity.Processing.store(0);
  // The answer stays a Response even though the journal records the rebuild as refused.
  EXPECT_TRUE(std::holds_alternative<base::Response>(result)) << "answered as before";
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["action"], "buildvm");
  EXPECT_EQ(entries[0]["outcome"], "refused");
}

TEST_F(ActionRoutesTest, HistoryAndLatestDumpAreRoutes) {
  // The count reaches 2 when each of the two GET routes appears once in the table.
  int found = 0;
  for (const auto& route : web::RouteTable(env)) {
    found += route.method == "GET" && (route.path == "/history" || route.path == "/latestdump");
  }
  EXPECT_EQ(found, 2);
}

}  // namespace
