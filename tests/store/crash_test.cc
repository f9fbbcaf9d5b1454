// Saves settings.json and status.json in a loop in a child process and kills it at random
// moments; after every kill both files must hold a whole document, the old one or the new.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "base/files.h"
#include "base/json.h"
#include "store/settings.h"
#include "store/status.h"
#include "support/testing.h"

namespace {

using testing_support::StoreFixture;

// Each pass writes settings and then status, taking translock around saveStatus as every such call
// in these tests does.
[[noreturn]] void SaveForever(base::Env& env) {
  for (long i = 0;; ++i) {
    store::Settings s;
    s.Host = "https://h" + std::to_string(i) + ".example";
    s.Backuppath = std::string(size_t(i % 5000), 'p');  // sizes vary, so a torn write shows
    store::SaveSettings(env, s);
    store::Status st;
    st.ProgressMessage = std::to_string(i);
    st.BackupFiles.assign(size_t(i % 50), std::string(100, 'f'));
    std::lock_guard lock(store::translock());
    store::saveStatus(env, st);
  }
}

class CrashTest : public ::testing::Test, public StoreFixture {};

TEST_F(CrashTest, KilledWhileSavingLeavesWholeDocuments) {
  // A fixed seed gives every run the same kill delays, between 0.2 and 20 ms.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(200, 20000);
  for (int round = 0; round < 40; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child never leaves SaveForever, so only the parent reaches the checks below.
    if (pid == 0) SaveForever(env);
    usleep(useconds_t(delay_us(rng)));
    // SIGKILL cannot be caught, so the child stops mid-write without any cleanup.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    for (const char* name : {"settings.json", "status.json"}) {
      if (!dir.Exists(name)) continue;  // killed before the first save
      std::string text = dir.Read(name);
      // A whole document is non-empty, ends with the newline every save appends, and parses;
      // parsing with exceptions off marks bad text as discarded.
      ASSERT_FALSE(text.empty()) << name << " round " << round;
      ASSERT_EQ(text.back(), '\n') << name << " round " << round;
      ASSERT_FALSE(base::Json::parse(text, nullptr, false).is_discarded())
          << name << " round " << round;
    }
    if (dir.Exists("settings.json")) {
      EXPECT_NO_THROW(store::ReadSettings(env));
    }
    if (dir.Exists("status.json")) {
      EXPECT_FALSE(store::readStatus(env).err);
    }
  }
}

TEST_F(CrashTest, AFailureBeforeTheRenameKeepsThePreviousDocuments) {
  store::Settings old_settings;
  old_settings.Host = "old";
  ASSERT_FALSE(store::SaveSettings(env, old_settings));
  {
    std::lock_guard lock(store::translock());
    store::Status st;
    st.VMStatus = "ok";
    store::saveStatus(env, st);
  }
  std::string settings_before = dir.Read("settings.json");
  std::string status_before = dir.Read("status.json");
  // Every rename now fails with EIO, so neither save can replace its file.
  files.FailRenames([](const std::string&, const std::string&) { return EIO; });  // power cut
  store::Settings next;
  next.Host = "new";
  base::Error err = store::SaveSettings(env, next);
  {
    std::lock_guard lock(store::translock());
    // saveStatus reports the failure only through the log, which is checked below.
    store::saveStatus(env, store::Status{});
  }
  // Renames are restored before any assertion, so a failing check cannot leave them broken.
  files.FailRenames(nullptr);
  EXPECT_TRUE(err);
  EXPECT_EQ(dir.Read("settings.json"), settings_before);
  EXPECT_EQ(dir.Read("status.json"), status_before);
  EXPECT_TRUE(log.Contains("saveStatus save error: rename ")) << log.Text();
  // The log shows the rename error, with EIO written as "input/output error".
  EXPECT_TRUE(log.Contains("status.json: input/output error")) << log.Text();
}

}  // namespace
