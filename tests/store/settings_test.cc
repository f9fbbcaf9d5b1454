/*
 * Tests store's settings code: reading settings.json into store::Settings, saving it, the POST and
 * GET handlers, UpdateSettings and FAHost. A save writes the file with mode 0600 and a trailing
 * newline and broadcasts it as an event. The fixture therefore subscribes on construction and
 * unsubscribes on destruction, so it sees each broadcast. A POST is checked for kind, range and
 * nesting before anything is written: a refusal leaves the file alone and sends nothing, while an
 * accepted POST keeps translock held until its answer is released and journals mode switches to
 * history.
 */
#include "store/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fault.h"
#include "base/json.h"
#include "events/events.h"
#include "history/history.h"
#include "support/testing.h"

namespace {

using testing_support::StoreFixture;
using namespace std::chrono_literals;

class SettingsTest : public ::testing::Test, public StoreFixture {
 protected:
  std::shared_ptr<events::Subscriber> events_ = events::Subscribe();
  ~SettingsTest() override { events::Unsubscribe(events_); }

  base::HandlerResult Post(const std::string& body) {
    base::Request req;
    req.method = "POST";
    req.path = "/settings";
    req.body = body;
    return store::PostSettings(env, req);
  }
  // Waits 10 ms, so a false result means no broadcast arrived in that time.
  bool EventPending() {
    std::string p;
    return events_->Wait(10ms, p) == events::Subscriber::Next::kPayload;
  }
};

// A missing dorvikmode reads as "normal" in memory only; the file keeps its bytes, and GET reports
// the same default.
TEST_F(SettingsTest, ReadDefaultsModeToNormalWithoutTouchingTheFile) {
  dir.Write("settings.json", R"({"host":"h","fatype":"facloud"})"
                             "\n");
  store::Settings s = store::ReadSettings(env);
  EXPECT_EQ(s.Dorvikmode, "normal");
  EXPECT_EQ(s.Host, "h");
  EXPECT_EQ(dir.Read("settings.json"), R"({"host":"h","fatype":"facloud"})"
                                       "\n");
  auto got = store::GetSettings(env, {});
  ASSERT_TRUE(std::holds_alternative<base::Response>(got));
  EXPECT_EQ(std::get<base::Response>(got).json->at("dorvikmode"), "normal");
}

// "host" matches exactly and beats "HOST"; "VmMemory" has no exact match, so the case-insensitive
// match fills VMMemory, and "other" is ignored.
TEST_F(SettingsTest, KeysMatchExactlyFirstThenIgnoringCase) {
  dir.Write("settings.json", R"({"HOST":"upper","host":"exact","VmMemory":4,"other":1})");
  store::Settings s = store::ReadSettings(env);
  EXPECT_EQ(s.Host, "exact");
  EXPECT_EQ(s.VMMemory, 4);
}

TEST_F(SettingsTest, WrongKindsAndBrokenFilesRaiseAFaultAndLog) {
  // Each text breaks a kind: a string for a number, a fraction for an integer, a number for a
  // string, a string for a bool, broken JSON, and an array instead of an object.
  const char* cases[] = {R"({"vmmemory":"2"})",
                         R"({"vmstorage":2.5})",
                         R"({"host":5})",
                         R"({"autodelete":"yes"})",
                         "{broken",
                         "[]"};
  for (const char* text : cases) {
    dir.Write("settings.json", text);
    EXPECT_THROW(store::ReadSettings(env), base::Fault) << text;
  }
  std::remove(dir.Join("settings.json").c_str());
  EXPECT_THROW(store::ReadSettings(env), base::Fault);
  EXPECT_TRUE(log.Contains("settings.json is not found"));
  EXPECT_TRUE(log.Contains("no such file or directory"));
}

TEST_F(SettingsTest, SaveOmitsEmptyOptionalKeysWritesMode0600AndBroadcasts) {
  store::Settings s;
  s.VMMemory = 0;
  s.AutoDelete = false;
  s.Fatype = "facloud";
  // umask 0 makes the 0600 mode come from the save itself rather than from the process mask.
  mode_t old = umask(0);
  ASSERT_FALSE(store::SaveSettings(env, s));
  umask(old);
  // The zero memory, the false autodelete and the empty mode are left out, while the other string
  // keys stay even when empty.
  const std::string want =
      R"({"host":"","apikey":"","backupkey":"","backuppath":"","user":"","pass":"","cert":"",)"
      R"("certpass":"","fatype":"facloud","facloud":"","falocal":"","lastfacloud":"","lastfalocal":""})"
      "\n";
  EXPECT_EQ(dir.Read("settings.json"), want);
  struct stat st {};
  stat(dir.Join("settings.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string payload;
  ASSERT_EQ(events_->Wait(1s, payload), events::Subscriber::Next::kPayload);
  // The event is the file text without its newline, wrapped as {"settings":...} and followed by a
  // blank line.
  EXPECT_EQ(payload, "{\"settings\":" + want.substr(0, want.size() - 1) + "}\n\n");
}

TEST_F(SettingsTest, PostStoresSortedKeysKeepsUnknownOnesAndReadsBack) {
  // The stored document is the posted object itself with its keys sorted, so the unknown "ca"
  // survives; reading it back fills only known fields and defaults the mode.
  auto got = Post(R"({"host":"x","ca":"","vmmemory":2})");
  ASSERT_TRUE(std::holds_alternative<base::Response>(got));
  EXPECT_EQ(std::get<base::Response>(got).body, R"({"ca":"","host":"x","vmmemory":2})"
                                                "\n");
  EXPECT_EQ(dir.Read("settings.json"), R"({"ca":"","host":"x","vmmemory":2})"
                                       "\n");
  store::Settings s = store::ReadSettings(env);
  store::Settings want;
  want.Host = "x";
  want.VMMemory = 2;
  want.Dorvikmode = "normal";
  EXPECT_EQ(s, want);
  EXPECT_TRUE(EventPending());
}

TEST_F(SettingsTest, PostEscapesHtmlAndReadsItBack) {
  Post(R"({"host":"<b>&"})");
  EXPECT_EQ(dir.Read("settings.json"), R"({"host":"\u003cb\u003e\u0026"})"
                                       "\n");
  EXPECT_EQ(store::ReadSettings(env).Host, "<b>&");
}

TEST_F(SettingsTest, PostRefusalsLeaveTheFileAndSendNoEvent) {
  dir.Write("settings.json", R"({"host":"kept"})"
                             "\n");
  for (const char* body : {"", "null", "[1,2]", R"({"vmmemory":"2"})", "\"text\"", "{oops"}) {
    auto got = Post(body);
    EXPECT_TRUE(std::holds_alternative<base::Error>(got)) << body;
    EXPECT_EQ(dir.Read("settings.json"), R"({"host":"kept"})"
                                         "\n")
        << body;
    EXPECT_FALSE(EventPending()) << body;
  }
}

TEST_F(SettingsTest, PostRefusesValuesOutsideTheirRangeWithAClearError) {
  dir.Write("settings.json", R"({"host":"kept"})"
                             "\n");
  // 100000 nested arrays, far past the 64-level limit, are refused whether they sit at the top or
  // inside an object.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The largest 64-bit integer is refused with the same range error as 1025 rather than being
  // wrapped.
  struct {
    std::string body, error;
  } cases[] = {
      {R"({"fatype":"../outside/escaped"})",
       R"(invalid fatype: must be "", "facloud" or "falocal")"},
      {R"({"fatype":"FACloud"})", R"(invalid fatype: must be "", "facloud" or "falocal")"},
      {R"({"vmmemory":9223372036854775807})", "invalid vmmemory: must be 0 to 1024 (gigabytes)"},
      {R"({"vmmemory":1025})", "invalid vmmemory: must be 0 to 1024 (gigabytes)"},
      {R"({"vmstorage":-1})", "invalid vmstorage: must be 0 to 1024 (gigabytes)"},
      {deep, "json: nesting deeper than 64 levels"},
      {"{\"a\":" + deep + "}", "json: nesting deeper than 64 levels"},
  };
  for (const auto& [body, error] : cases) {
    auto got = Post(body);
    ASSERT_TRUE(std::holds_alternative<base::Error>(got)) << body.substr(0, 40);
    EXPECT_EQ(std::get<base::Error>(got).text(), error);
    EXPECT_EQ(dir.Read("settings.json"), R"({"host":"kept"})"
                                         "\n");
    EXPECT_FALSE(EventPending());
  }
  // The boundaries themselves are accepted: vmmemory 0, vmstorage 1024 and an empty fatype.
  for (const char* body :
       {R"({"fatype":"","vmmemory":0,"vmstorage":1024})",
        R"({"fatype":"facloud","vmmemory":2,"vmstorage":20})", R"({"fatype":"falocal"})"}) {
    EXPECT_TRUE(std::holds_alternative<base::Response>(Post(body))) << body;
  }
}

TEST_F(SettingsTest, EverySaveLeavesTheFileReadableByItsOwnerOnly) {
  dir.Write("settings.json", R"({"host":"a"})"
                             "\n");
  ::chmod(dir.Join("settings.json").c_str(), 0644);
  auto got = Post(R"({"host":"b"})");
  ASSERT_TRUE(std::holds_alternative<base::Response>(got));
  struct stat st {};
  stat(dir.Join("settings.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The Post answer holds translock until it is released, so it is released before the direct
  // save; that save also resets a widened 0666 mode to 0600.
  std::get<base::Response>(got).hold.reset();
  ::chmod(dir.Join("settings.json").c_str(), 0666);
  ASSERT_FALSE(store::SaveSettings(env, store::ReadSettings(env)));
  stat(dir.Join("settings.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsTest, PostReadsOnlyTheFirstJsonValue) {
  // Only the first of two concatenated values is stored, and the rest of the body is ignored.
  auto got = Post(R"({"host":"a"} {"host":"b"})");
  ASSERT_TRUE(std::holds_alternative<base::Response>(got));
  EXPECT_EQ(store::ReadSettings(env).Host, "a");
}

TEST_F(SettingsTest, PostHoldsTheLockUntilTheAnswerIsReleased) {
  auto got = Post(R"({"host":"a"})");
  ASSERT_TRUE(std::holds_alternative<base::Response>(got));
  EXPECT_FALSE(store::translock().try_lock());  // the answer has not been written yet
  // Releasing the answer's hold frees translock; unlocking after the successful try_lock leaves it
  // free for later code.
  std::get<base::Response>(got).hold.reset();
  ASSERT_TRUE(store::translock().try_lock());
  store::translock().unlock();
}

TEST_F(SettingsTest, FieldUpdateKeepsOtherFieldsAndSavesUnderTheLock) {
  dir.Write("settings.json", R"({"host":"h","lastfalocal":"","dorvikmode":"emergency"})");
  // UpdateSettings reads the file, changes only what the callback sets and saves, so host and mode
  // survive, and the lock is free once it returns.
  ASSERT_FALSE(store::UpdateSettings(
      env, [](store::Settings& s) { s.LastFALocal = "2024/05/01 09:30:00"; }));
  store::Settings s = store::ReadSettings(env);
  EXPECT_EQ(s.Host, "h");
  EXPECT_EQ(s.Dorvikmode, "emergency");
  EXPECT_EQ(s.LastFALocal, "2024/05/01 09:30:00");
  ASSERT_TRUE(store::translock().try_lock());
  store::translock().unlock();
}

// Fatype is compared case-sensitively: only "facloud" picks FACloud, and every other value, even
// "FACloud", picks FALocal.
TEST(FAHost, OnlyExactFacloudSelectsTheCloud) {
  struct {
    const char* fatype;
    const char* want;
  } cases[] = {{"facloud", "cloud"}, {"FACloud", "local"}, {"falocal", "local"}, {"", "local"}};
  for (const auto& [fatype, want] : cases) {
    store::Settings s;
    s.Fatype = fatype;
    s.FACloud = "cloud";
    s.FALocal = "local";
    EXPECT_EQ(s.FAHost(), want) << fatype;
  }
}

TEST_F(SettingsTest, APostedModeSwitchIsJournaledOnce) {
  std::vector<std::string> switches;
  // The observer collects mode entries as "from>to".
  history::SetObserver([&switches](const base::Json& e) {
    if (e["kind"] == "mode")
      switches.push_back(e["from"].get<std::string>() + ">" + e["to"].get<std::string>());
  });
  const struct {
    const char* body;
    std::vector<std::string> journaled;
  } steps[] = {
      {R"({"host":"a","dorvikmode":"emergency"})", {}},  // the first save switches nothing
      {R"({"host":"b","dorvikmode":"emergency"})", {}},
      {R"({"host":"b","dorvikmode":"recovery"})", {"emergency>recovery"}},
      {R"({"host":"b"})", {"recovery>normal"}},  // no mode reads as normal
      {R"({"host":"b","dorvikmode":"normal"})", {}},
      {R"({"host":"b","dorvikmode":3})", {}},  // refused: nothing stored, nothing journaled
  };
  // Steps run in order on one file, so each journaled switch starts from the mode the previous
  // accepted step stored.
  for (const auto& [body, journaled] : steps) {
    SCOPED_TRACE(body);
    switches.clear();
    static_cast<void>(Post(body));
    EXPECT_EQ(switches, journaled);
  }
  // The observer captures switches by reference, so it is cleared before that vector goes out of
  // scope.
  history::SetObserver(nullptr);
}

}  // namespace
