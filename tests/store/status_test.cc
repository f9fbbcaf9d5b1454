/*
 * Tests store's status record. saveStatus writes status.json under translock with a fixed key
 * order and broadcasts it, and readStatus parses it back. ProgressMessage acts as a one-at-a-time
 * claim on the progress message, and GetStoredStatus answers with the stored record and its
 * modification time. The fixture subscribes to events so each test can check whether a save
 * broadcast anything.
 */
#include "store/status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/json.h"
#include "events/events.h"
#include "store/settings.h"
#include "support/testing.h"

namespace {

using testing_support::StoreFixture;
using namespace std::chrono_literals;

class StatusTest : public ::testing::Test, public StoreFixture {
 protected:
  std::shared_ptr<events::Subscriber> events_ = events::Subscribe();
  ~StatusTest() override { events::Unsubscribe(events_); }

  // Returns nullopt when no event arrives within 50 ms, which the tests use to show that nothing
  // was broadcast.
  std::optional<std::string> NextEvent() {
    std::string p;
    if (events_->Wait(50ms, p) != events::Subscriber::Next::kPayload) return std::nullopt;
    return p;
  }
};

// Fills every field except the cloud and local syskanri lists and their times, which therefore
// appear as [] and the zero time "0001-01-01T00:00:00Z"; "<7>" exercises HTML escaping.
store::Status Sample() {
  store::Status s;
  s.VMStatus = "ok";
  s.ServerStatus = "certerr";
  s.BackupdirExists = "ok";
  s.BackupFiles = {"latest.dump (最新 2024/05/01 09:30:00)", "20240501093000.dump"};
  s.FACloudStatus = "err";
  s.FALocalStatus = "ok";
  s.Latest.ServerSyskanris = {{"0041", "12"}, {"1009", "<7>"}};
  s.Latest.LastServerSyskanris = *base::ParseRFC3339("2024-05-01T09:30:00.123+09:00");
  s.ProgressMessage = "仮想環境を開始中です";
  s.PodmanMode = "native";
  return s;
}

TEST_F(StatusTest, SaveWritesTheKeyOrderAndTheEventCarriesTheSameRecord) {
  // With umask 0 the file comes out 0666, unlike settings.json's 0600.
  mode_t old = umask(0);
  {
    std::lock_guard lock(store::translock());
    store::saveStatus(env, Sample());
  }
  umask(old);
  const std::string want =
      R"({"vm_status":"ok","server_status":"certerr","backupdir_exists":"ok",)"
      R"x("backup_files":["latest.dump (最新 2024/05/01 09:30:00)","20240501093000.dump"],)x"
      R"("facloud_status":"err","falocal_status":"ok",)"
      R"("server_syskanris":[{"kanricd":"0041","kanritbl":"12"},{"kanricd":"1009","kanritbl":"\u003c7\u003e"}],)"
      R"("last_server_syskanris":"2024-05-01T09:30:00.123+09:00",)"
      R"("facloud_syskanris":[],"last_facloud_syskanris":"0001-01-01T00:00:00Z",)"
      R"("falocal_syskanris":[],"last_falocal_syskanris":"0001-01-01T00:00:00Z",)"
      R"("progress_message":"仮想環境を開始中です","podman_mode":"native"})";
  EXPECT_EQ(dir.Read("status.json"), want + "\n");
  EXPECT_EQ(NextEvent(), "{\"status\":" + want + "}\n\n");
  struct stat st {};
  stat(dir.Join("status.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  // The round trip keeps the millisecond time with its +09:00 offset, so the record equals Sample
  // again.
  auto [read, err] = store::readStatus(env);
  EXPECT_FALSE(err);
  EXPECT_EQ(read, Sample());
}

TEST_F(StatusTest, ReadIgnoresUnknownKeysAndNullListsAndMissingMessage) {
  dir.Write("status.json", R"({"vm_status":"ok","extra":1,"backup_files":null})");
  auto [s, err] = store::readStatus(env);
  EXPECT_FALSE(err);
  EXPECT_EQ(s.VMStatus, "ok");
  EXPECT_TRUE(s.BackupFiles.empty());
  EXPECT_EQ(s.ProgressMessage, "");
  // The next write drops the unknown key.
  ASSERT_FALSE(store::ProgressMessage(env, "x"));
  // Because ProgressMessage saves the record as parsed, only known fields are written back.
  EXPECT_EQ(dir.Read("status.json").find("extra"), std::string::npos);
}

TEST_F(StatusTest, SettingAMessageWithoutStatusFileLogsAndLetsTheActionProceed) {
  // With no status.json, ProgressMessage still returns no error; it only logs the failed read,
  // writes no file and broadcasts nothing.
  EXPECT_FALSE(store::ProgressMessage(env, "仮想環境を開始中です"));
  EXPECT_FALSE(dir.Exists("status.json"));
  EXPECT_TRUE(log.Contains("readStatus read error open "));
  EXPECT_FALSE(NextEvent());
}

TEST_F(StatusTest, SetRefuseAndClear) {
  {
    std::lock_guard lock(store::translock());
    store::saveStatus(env, store::Status{});
  }
  ASSERT_TRUE(NextEvent());
  ASSERT_FALSE(store::ProgressMessage(env, "仮想環境を開始中です"));
  EXPECT_NE(NextEvent()->find("仮想環境を開始中です"), std::string::npos);

  // A second message is refused while one is set, even the same text, with no broadcast and the
  // stored message unchanged.
  for (const char* second : {"バックアップを作成中", "仮想環境を開始中です"}) {
    base::Error err = store::ProgressMessage(env, second);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "すでに起動中です。");
    EXPECT_FALSE(NextEvent());
    EXPECT_EQ(store::readStatus(env).value.ProgressMessage, "仮想環境を開始中です");
  }
  EXPECT_TRUE(log.Contains("すでに起動中です。"));

  // Clearing with "" first sleeps one second on the fake clock, then stores the empty message.
  auto slept_before = clock.slept();
  ASSERT_FALSE(store::ProgressMessage(env, ""));
  EXPECT_EQ(clock.slept() - slept_before, std::chrono::seconds(1));
  EXPECT_EQ(store::readStatus(env).value.ProgressMessage, "");
  EXPECT_TRUE(NextEvent());
  // Clearing again rewrites the same record and still pushes an event.
  std::string before = dir.Read("status.json");
  ASSERT_FALSE(store::ProgressMessage(env, ""));
  EXPECT_EQ(dir.Read("status.json"), before);
  EXPECT_TRUE(NextEvent());
}

TEST_F(StatusTest, TwoActionsRacingForTheMessageOneWinsOneIsRefused) {
  {
    std::lock_guard lock(store::translock());
    store::saveStatus(env, store::Status{});
  }
  std::atomic<int> refused{0}, set{0};
  std::vector<std::thread> actions;
  // Eight threads claim the message at once; an error means refused, so exactly one must succeed.
  for (int i = 0; i < 8; ++i) {
    actions.emplace_back(
        [&] { (store::ProgressMessage(env, "バックアップを作成中") ? refused : set)++; });
  }
  for (auto& t : actions) t.join();
  EXPECT_EQ(set, 1);
  EXPECT_EQ(refused, 7);
}

// GET /status/stored: the record as stored and when it was written, without a probe.
TEST_F(StatusTest, StoredStatusAnswersTheRecordAndWhenItWasWritten) {
  {
    std::lock_guard lock(store::translock());
    store::saveStatus(env, Sample());
  }
  ASSERT_TRUE(NextEvent());
  // 2024-05-01 00:30:00.250 UTC, shown in the process's zone (fixed at UTC+9 here).
  const timespec written[2] = {{1714523400, 250'000'000}, {1714523400, 250'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.Join("status.json").c_str(), written, 0), 0);
  base::SetFixedZone(9 * 3600);

  auto got = store::GetStoredStatus(env, {});
  // The system zone is restored before any assertion, so a failing check cannot leave the fixed
  // zone in place.
  base::UseSystemZone();
  ASSERT_TRUE(std::holds_alternative<base::Response>(got));
  const base::Response& answer = std::get<base::Response>(got);
  EXPECT_EQ(answer.status, 200);
  ASSERT_TRUE(answer.json);
  EXPECT_EQ(answer.json->at("time"), "2024-05-01T09:30:00.25+09:00");
  // The record in the answer is the same JSON that ToJson makes from Sample.
  EXPECT_EQ(answer.json->at("status"), store::ToJson(Sample()));
  EXPECT_FALSE(NextEvent()) << "reading the stored record pushes nothing";
}

TEST_F(StatusTest, StoredStatusWithoutARecordAnswers404AndAJsonText) {
  // The first round has no file at all; the next two leave text that is not JSON or not an object.
  for (const char* content : {"", "{not json", "[1,2]"}) {
    SCOPED_TRACE(content);
    // An empty content skips the write, and each later round overwrites the previous content.
    if (*content) dir.Write("status.json", content);
    auto got = store::GetStoredStatus(env, {});
    ASSERT_TRUE(std::holds_alternative<base::Response>(got));
    const base::Response& answer = std::get<base::Response>(got);
    EXPECT_EQ(answer.status, 404);
    ASSERT_TRUE(answer.json && answer.json->is_string());
    EXPECT_TRUE(answer.json->get<std::string>().starts_with("no stored status: "));
  }
}

}  // namespace
