// The hourly loop with injected time and stand-ins for the probe, update and rebuild checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "backup/backup.h"
#include "kestrum/fake_kestrum.h"
#include "kestrum/three_servers.h"
#include "kestrum/transfers.h"
#include "store/status.h"
#include "support/testing.h"

namespace {

using namespace std::chrono_literals;
using testing_support::StoreFixture;
using testing_support::TempDir;

// Records every wait; runs a hook at each so tests can change the world meanwhile.
class RecordingClock final : public base::Clock {
 public:
  // Now always returns the same instant, so mtimes and ages do not drift within a test.
  base::SysTime Now() override { return base::SysTime(std::chrono::seconds(1'714'523'400)); }
  // Sleep returns at once. Each wait is recorded in whole seconds and then handed to on_sleep, so
  // a test can change state at a chosen wait.
  void Sleep(std::chrono::nanoseconds d) override {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    if (on_sleep) on_sleep(d);
  }
  std::vector<std::chrono::seconds> waits;
  std::function<void(std::chrono::nanoseconds)> on_sleep;
};

class LoopTest : public ::testing::Test, public StoreFixture, public fakes::ThreeServers {
 protected:
  TempDir backups;
  RecordingClock clock;
  // The loop's environment: the fixture's folder and file system, with the recording clock.
  base::Env loop_env{clock, files, {dir.path(), ""}};
  store::Settings settings = Settings(backups.path());
  std::vector<std::string> calls;
  // The stubbed probe returns this. Its fields are empty by default, which keeps the cloud path
  // from running.
  store::Status probe_answer;
  backup::Passes passes;

  LoopTest() {
    Save();
    fakes::AddTransferEndpoints(*host);
    fakes::AddTransferEndpoints(*facloud);
    // The probe and both update checks become stubs that record their names in calls, so a test
    // can see which ran and in what order.
    passes.CheckStatus = [this] {
      calls.push_back("CheckStatus");
      return probe_answer;
    };
    passes.DownloadUpdate = [this] { calls.push_back("DownloadUpdate"); };
    passes.AutoFalocalUpdate = [this] { calls.push_back("AutoFalocalUpdate"); };
  }
  ~LoopTest() override { base::UseSystemZone(); }

  void Save() { dir.Write("settings.json", fakes::SettingsFile(settings)); }
  void UseCloudHost() {
    settings.Host = host->URL("clinic.app.kestrum.cloud.localhost");
    Save();
  }
  // Runs `passes_wanted` passes of one life of the loop.
  void Run(int passes_wanted = 1) {
    int done = 0;
    // The loop keeps going while the predicate is true, and it asks after each pass. With
    // passes_wanted 3, done goes 1 and 2 (true) and then 3 (false), which gives three passes.
    backup::DownloadTimerMain(loop_env, passes, [&] { return ++done < passes_wanted; });
  }
};

TEST_F(LoopTest, WaitsTwentyFiveSecondsThenRunsAPassEveryHour) {
  Run(3);
  // The first pass waits 25 s and each later pass waits 3600 s. Nothing waits after the last pass,
  // because the predicate ends the loop.
  EXPECT_EQ(clock.waits, (std::vector<std::chrono::seconds>{25s, 3600s, 3600s}));
  const std::vector<std::string> pass = {"DownloadUpdate", "AutoFalocalUpdate"};
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), pass.begin(), pass.end());
  EXPECT_EQ(calls, expected);  // on the premises: no probe
}

TEST_F(LoopTest, HoldsBackInFiveSecondStepsWhileARebuildRuns) {
  // A nonzero Processing value holds the pass back in 5 s steps. The hook clears it on the third
  // step, and no check may have run before that.
  loop_env.activity.Processing.store(1);
  int busy_waits = 0;
  clock.on_sleep = [&](std::chrono::nanoseconds d) {
    if (d == 5s) {
      EXPECT_TRUE(calls.empty());
      if (++busy_waits == 3) loop_env.activity.Processing.store(0);
    }
  };
  UseCloudHost();
  Run();
  EXPECT_EQ(clock.waits, (std::vector<std::chrono::seconds>{25s, 5s, 5s, 5s}));
  EXPECT_EQ(calls,
            (std::vector<std::string>{"CheckStatus", "DownloadUpdate", "AutoFalocalUpdate"}));
  // The empty probe answer keeps the cloud download from running.
  EXPECT_EQ(host->Requests().size(), 0u);
}

TEST_F(LoopTest, TheCloudPathRunsOnlyWhenServerAndFolderAreOk) {
  UseCloudHost();
  const struct {
    const char* server;
    const char* folder;
    bool runs;
  } cases[] = {{"ok", "ok", true},
               {"err", "ok", false},
               {"certerr", "ok", false},
               {"ok", "err", false},
               {"", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + "/" + c.folder);
    // Requests are cleared for each case, so the count covers only that case's pass.
    host->ClearRequests();
    probe_answer.ServerStatus = c.server;
    probe_answer.BackupdirExists = c.folder;
    Run();
    // The download runs only when both the server status and the folder status are exactly "ok".
    EXPECT_EQ(host->CountTo(fakes::kDumpDownloadPath), c.runs ? 1u : 0u);
  }
}

TEST_F(LoopTest, AFullCloudPassRotatesThePrunesAndChecks) {
  UseCloudHost();
  settings.AutoDelete = true;
  Save();
  for (int i = 0; i < 15; ++i)
    backups.Write("202403" + std::to_string(10 + i) + "000000.dump", "x");
  fakes::SetDownload(*host, "GET", fakes::kDumpDownloadPath,
                     fakes::DumpAnswer("20240501093000", "the dump"));
  probe_answer.ServerStatus = probe_answer.BackupdirExists = "ok";
  Run();
  EXPECT_EQ(backups.Read("latest.dump"), "the dump");
  EXPECT_EQ(facloud->RequestsTo(fakes::kUploadPath).at(0).body_md5, fakes::Md5Hex("the dump"));
  std::size_t archived = 0;
  for (const auto& e : std::filesystem::directory_iterator(backups.path())) {
    archived += e.path().filename().string().starts_with("202403");
  }
  // With AutoDelete on, one pass prunes the fifteen archives to thirteen. The folder was fresh, so
  // the new dump adds no archive.
  EXPECT_EQ(archived, 13u);
  // The 1 s comes from inside the download pass itself.
  EXPECT_EQ(clock.waits, (std::vector<std::chrono::seconds>{25s, 1s}));
  EXPECT_EQ(calls,
            (std::vector<std::string>{"CheckStatus", "DownloadUpdate", "AutoFalocalUpdate"}));
}

TEST_F(LoopTest, PruningOnlyWhenAsked) {
  for (int i = 0; i < 20; ++i)
    backups.Write("202403" + std::to_string(10 + i) + "000000.dump", "x");
  Run();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(backups.path()), {}), 20);
}

TEST_F(LoopTest, TheOnPremisesPathRunsForAHostOutsideTheCloud) {
  backups.Write("latest.dump.local", "local dump");
  // The host is outside the cloud, so the pass moves latest.dump.local to latest.dump and uploads
  // it.
  Run();
  EXPECT_EQ(backups.Read("latest.dump"), "local dump");
  EXPECT_EQ(facloud->RequestsTo(fakes::kUploadPath).size(), 1u);
  EXPECT_EQ(host->Requests().size(), 0u);
}

TEST_F(LoopTest, WithoutSettingsPassesDoNothingButLogOnceUntilTheFirstSave) {
  // The check sees a settings file first, so the absence that follows is logged once again.
  ASSERT_FALSE(store::WaitingForSettings(loop_env));  // settings exist: the next absence logs again
  std::filesystem::remove(dir.Join("settings.json"));
  int rechecks = 0;
  clock.on_sleep = [&](std::chrono::nanoseconds d) {
    // The loop rechecks every kSettingsRecheck (20 s by the recorded waits), and saving on the
    // third recheck lets the pass run.
    if (d == backup::kSettingsRecheck && ++rechecks == 3) Save();
  };
  // The predicate ends the loop after the first pass that records calls.
  backup::DownloadTimerMain(loop_env, passes, [&] { return calls.empty(); });
  EXPECT_EQ(clock.waits, (std::vector<std::chrono::seconds>{25s, 20s, 20s, 20s}));
  EXPECT_EQ(calls, (std::vector<std::string>{"DownloadUpdate", "AutoFalocalUpdate"}));
  EXPECT_EQ(
      log.Messages(),
      std::vector<std::string>{
          "no settings.json yet: probes and hourly passes wait until the settings are saved"});
  // Neither server is contacted: the checks are stubs, and the on-premises path has no local dump
  // to send.
  EXPECT_EQ(host->Requests().size() + facloud->Requests().size(), 0u);
}

TEST_F(LoopTest, UnreadableSettingsEndThisLifeAfterItsFirstWait) {
  // These settings fail to load, so this life of the loop ends after its 25 s wait, even though
  // five passes were asked for, and a line containing "======>" is logged.
  dir.Write("settings.json", "{\"vmmemory\":\"2\"}");
  Run(5);
  EXPECT_EQ(clock.waits, std::vector<std::chrono::seconds>{25s});
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(log.Contains("======>"));
}

}  // namespace
