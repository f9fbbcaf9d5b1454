// Notifications end to end: real status probes against a fake production server feed the
// desktop, which announces through libnotify to a real notification daemon; what the daemon
// received is read back with `dunstctl history`. Run by notify_daemon_test.sh, which starts
// a virtual X server, a private session bus and dunst; skipped without them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "app/desktop.h"
#include "app/notify.h"
#include "backup/backup.h"
#include "base/json.h"
#include "history/history.h"
#include "kestrum/fake_kestrum.h"
#include "monitor/monitor.h"
#include "support/testing.h"

namespace {

using namespace std::chrono_literals;

// The summaries the daemon received, oldest first. Shown notices are closed first: the
// daemon's history holds closed ones.
std::vector<std::string> DaemonSummaries() {
  std::vector<std::string> summaries;
  FILE* p = ::popen("dunstctl close-all 2>/dev/null; dunstctl history 2>/dev/null", "r");
  if (!p) return summaries;
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  ::pclose(p);
  base::Json json = base::Json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.contains("data") || json["data"].empty()) return summaries;
  for (const auto& n : json["data"][0])
    summaries.insert(summaries.begin(), n["summary"]["data"].get<std::string>());
  return summaries;
}

class ToNotifier final : public app::DesktopSink {
 public:
  explicit ToNotifier(app::Notifier& notifier) : notifier_(notifier) {}
  void ShowState(app::TrayState, const std::string&) override {}
  void Notify(const app::Notice& notice) override { notifier_.Show(notice); }

 private:
  app::Notifier& notifier_;
};

class NotifyDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DORVIK_NOTIFY_DAEMON")) GTEST_SKIP() << "run by notify_daemon_test.sh";
    store_.env.programs.podman = "false";
    store_.dir.Write("settings.json", base::WriteJson(base::Json{
                                          {"host", production_->URL()},
                                          {"backuppath", store_.dir.path()},
                                          {"fatype", "facloud"},
                                          {"facloud", "http://127.0.0.1:1"},
                                          {"falocal", ""},
                                      }) + "\n");
    history::SetObserver([this](const base::Json& entry) { desktop_.OnEntry(entry); });
    monitor::SetProbeObserver([this](const store::Status& status, const store::Settings& settings) {
      desktop_.OnProbe(app::Observe(status, settings, base::RealClock().Now()));
    });
  }
  void TearDown() override {
    monitor::SetProbeObserver(nullptr);
    history::SetObserver(nullptr);
  }
  void Probe() { static_cast<void>(monitor::CheckStatus(store_.env)); }

  testing_support::StoreFixture store_;
  std::unique_ptr<fakes::FakeKestrum> production_ = fakes::FakeKestrum::Plain();
  app::Notifier notifier_{[] {}};
  ToNotifier sink_{notifier_};
  app::Desktop desktop_{sink_};
};

TEST_F(NotifyDaemonTest, ProductionLostAndBackOnceEachASlowAnswerNeverAFailedSyncOnce) {
  production_->SetStatus(200, "[]");
  Probe();
  Probe();
  // One answer slower than the probe's limit reads as "err", once.
  production_->SetStatus(200, "[]", 900ms);
  Probe();
  production_->SetStatus(200, "[]");
  Probe();
  Probe();
  notifier_.Flush();
  EXPECT_TRUE(DaemonSummaries().empty()) << "a single slow answer is never announced";

  production_->SetStatus(503, "[]");
  for (int i = 0; i < 4; ++i) Probe();
  production_->SetStatus(200, "[]");
  for (int i = 0; i < 3; ++i) Probe();

  // The on-premises sync: latest.dump.local waits, and the first-aid server cannot be reached.
  store_.dir.Write("latest.dump.local", "dump");
  const backup::SyncResult sync = backup::UploadOnpreDump(store_.env);
  ASSERT_EQ(sync.kind, backup::SyncResult::Kind::kFailed);
  for (int i = 0; i < 3; ++i) Probe();

  notifier_.Flush();
  std::vector<std::string> got;
  testing_support::WaitFor([&] { return (got = DaemonSummaries()).size() >= 3; }, 5s);
  EXPECT_EQ(got, (std::vector<std::string>{"運用環境に接続できません", "運用環境が回復しました",
                                           "ダンプの同期に失敗しました"}));
}

TEST(NotifyWithoutService, LogsOneLineAndGoesOn) {
  if (!std::getenv("DORVIK_NOTIFY_NO_SERVICE")) GTEST_SKIP() << "run by notify_daemon_test.sh";
  testing_support::LogCapture log;
  app::Notifier notifier([] {});
  notifier.Show({"a", "b"});
  notifier.Show({"c", "d"});
  notifier.Flush();
  int lines = 0;
  for (const auto& m : log.Messages()) lines += m.rfind("desktop notifications are off", 0) == 0;
  EXPECT_EQ(lines, 1) << log.Text();
}

}  // namespace
