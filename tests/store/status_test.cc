#include "store/status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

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

  std::optional<std::string> NextEvent() {
    std::string p;
    if (events_->Wait(50ms, p) != events::Subscriber::Next::kPayload) return std::nullopt;
    return p;
  }
};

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
  return s;
}

TEST_F(StatusTest, SaveWritesTheKeyOrderAndTheEventCarriesTheSameRecord) {
  mode_t old = umask(0);
  {
    base::MutexLock lock(store::translock());
    store::saveStatus(Sample());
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
      R"("progress_message":"仮想環境を開始中です"})";
  EXPECT_EQ(dir.Read("status.json"), want + "\n");
  EXPECT_EQ(NextEvent(), "{\"status\":" + want + "}\n\n");
  struct stat st {};
  stat(dir.Join("status.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  auto [read, err] = store::readStatus();
  EXPECT_FALSE(err);
  EXPECT_EQ(read, Sample());
}

TEST_F(StatusTest, ReadIgnoresUnknownKeysAndNullListsAndMissingMessage) {
  dir.Write("status.json", R"({"vm_status":"ok","extra":1,"backup_files":null})");
  auto [s, err] = store::readStatus();
  EXPECT_FALSE(err);
  EXPECT_EQ(s.VMStatus, "ok");
  EXPECT_TRUE(s.BackupFiles.empty());
  EXPECT_EQ(s.ProgressMessage, "");
  // The next write drops the unknown key.
  ASSERT_FALSE(store::ProgressMessage("x"));
  EXPECT_EQ(dir.Read("status.json").find("extra"), std::string::npos);
}

TEST_F(StatusTest, SettingAMessageWithoutStatusFileLogsAndLetsTheActionProceed) {
  EXPECT_FALSE(store::ProgressMessage("仮想環境を開始中です"));
  EXPECT_FALSE(dir.Exists("status.json"));
  EXPECT_TRUE(log.Contains("readStatus read error open "));
  EXPECT_FALSE(NextEvent());
}

TEST_F(StatusTest, SetRefuseAndClear) {
  {
    base::MutexLock lock(store::translock());
    store::saveStatus(store::Status{});
  }
  ASSERT_TRUE(NextEvent());
  ASSERT_FALSE(store::ProgressMessage("仮想環境を開始中です"));
  EXPECT_NE(NextEvent()->find("仮想環境を開始中です"), std::string::npos);

  for (const char* second : {"バックアップを作成中", "仮想環境を開始中です"}) {
    base::Error err = store::ProgressMessage(second);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "すでに起動中です。");
    EXPECT_FALSE(NextEvent());
    EXPECT_EQ(store::readStatus().value.ProgressMessage, "仮想環境を開始中です");
  }
  EXPECT_TRUE(log.Contains("すでに起動中です。"));

  auto slept_before = dynamic_cast<testing_support::FakeClock&>(base::DefaultClock()).slept();
  ASSERT_FALSE(store::ProgressMessage(""));
  EXPECT_EQ(dynamic_cast<testing_support::FakeClock&>(base::DefaultClock()).slept() - slept_before,
            std::chrono::seconds(1));
  EXPECT_EQ(store::readStatus().value.ProgressMessage, "");
  EXPECT_TRUE(NextEvent());
  // Clearing again rewrites the same record and still pushes an event.
  std::string before = dir.Read("status.json");
  ASSERT_FALSE(store::ProgressMessage(""));
  EXPECT_EQ(dir.Read("status.json"), before);
  EXPECT_TRUE(NextEvent());
}

TEST_F(StatusTest, TwoActionsRacingForTheMessageOneWinsOneIsRefused) {
  {
    base::MutexLock lock(store::translock());
    store::saveStatus(store::Status{});
  }
  std::atomic<int> refused{0}, set{0};
  std::vector<std::thread> actions;
  for (int i = 0; i < 8; ++i) {
    actions.emplace_back(
        [&] { (store::ProgressMessage("バックアップを作成中") ? refused : set)++; });
  }
  for (auto& t : actions) t.join();
  EXPECT_EQ(set, 1);
  EXPECT_EQ(refused, 7);
}

}  // namespace
