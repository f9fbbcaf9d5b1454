// Backup and restore actions against the fake first-aid servers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <future>

#include "backup/backup.h"
#include "base/clock.h"
#include "kestrum/fake_kestrum.h"
#include "kestrum/three_servers.h"
#include "kestrum/transfers.h"
#include "store/settings.h"
#include "store/status.h"
#include "support/testing.h"

namespace {

using fakes::FakeKestrum;
using testing_support::FileNames;
using testing_support::StoreFixture;
using testing_support::TempDir;

// ExpectNoKeys checks that this never reaches the log, while cloud backup and restore requests
// carry it in their query.
constexpr const char* kBackupkey = "backup-key-a41d";
// UTC+9 in seconds, set as the fixed zone so dump file stamps do not depend on the machine's zone.
constexpr int kJst = 9 * 3600;
// A bare POST with nothing else set, passed to every handler.
const base::Request kPost = [] {
  base::Request r;
  r.method = "POST";
  return r;
}();

// Success is a Response with status 200, an empty body and no JSON. An Error or any other response
// counts as failure.
bool IsEmptyOk(const base::HandlerResult& r) {
  const auto* response = std::get_if<base::Response>(&r);
  return response && response->status == 200 && response->body.empty() && !response->json;
}

// Gives "(no error)" for a Response, so a failed expectation shows which kind came back.
std::string ErrorOf(const base::HandlerResult& r) {
  const auto* err = std::get_if<base::Error>(&r);
  return err ? err->text() : "(no error)";
}

// clock, dir, env, log, facloud and falocal are used unqualified and come from the two fixture
// bases.
class ActionsTest : public ::testing::Test, public StoreFixture, public fakes::ThreeServers {
 protected:
  TempDir backups;
  store::Settings settings = Settings(backups.path());
  // Just over 2 MiB ending in "end", so a cut or a file-size cap at 1 MiB stops midway and a
  // truncated file cannot pass as whole.
  const std::string backup_bytes = std::string(2 * 1024 * 1024 + 5, 'b') + "end";

  ActionsTest() {
    base::SetFixedZone(kJst);
    // 2024-05-01 09:30:00 in UTC+9.
    clock.Advance(*base::FromCivil(2024, 5, 1, 9, 30, 0, kJst) - clock.Now());
    settings.Backupkey = kBackupkey;
    Save();
    // No progress message is shown at the start, so the actions are not refused as already
    // running.
    dir.Write("status.json", "{\"progress_message\":\"\"}\n");
    // Both first-aid fakes answer a backup POST with the same bytes, so a check of the stored file
    // holds whichever server was used.
    for (FakeKestrum* f : {facloud.get(), falocal.get()}) {
      fakes::AddTransferEndpoints(*f);
      fakes::Download d;
      d.body = backup_bytes;
      fakes::SetDownload(*f, "POST", fakes::kBackupPath, d);
    }
  }
  // Puts the system zone back so the fixed zone does not leak into other tests.
  ~ActionsTest() override { base::UseSystemZone(); }

  // The handlers read settings.json through env, so changes to `settings` take effect only after
  // Save.
  void Save() { dir.Write("settings.json", fakes::SettingsFile(settings)); }
  // Reads status.json's progress message. "" means none is shown.
  std::string Progress() { return store::readStatus(env).value.ProgressMessage; }
  // A handler bound to the test's environment, as the route table binds it.
  base::Handler Bound(base::HandlerResult (*handler)(base::Env&, const base::Request&)) {
    // Captures `this`, so the handler is valid only while the fixture lives.
    return [this, handler](const base::Request& req) { return handler(env, req); };
  }

  // Checks that the API key, the backup key and the password appear in no log line.
  void ExpectNoKeys() const {
    for (const std::string& key : {settings.Apikey, std::string(kBackupkey), settings.Pass}) {
      EXPECT_FALSE(log.Contains(key)) << log.Text();
    }
  }
};

// Only "facloud" exactly selects the cloud server; "FACloud" and "" go to the local one. Only the
// cloud request carries the key and the cloud credentials. The fatype is used unchanged as the
// file prefix, so "" gives a name starting with '_'.
TEST_F(ActionsTest, BackupGoesToTheFirstAidServerInUseWithTheKeyOnlyForTheCloud) {
  const struct {
    const char* fatype;
    bool cloud;
    const char* file;
  } cases[] = {
      {"facloud", true, "facloud_20240501093000.dump"},
      {"falocal", false, "falocal_20240501093000.dump"},
      {"", false, "_20240501093000.dump"},
      {"FACloud", false, "FACloud_20240501093000.dump"},
  };
  const base::SysTime start = clock.Now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fatype);
    facloud->ClearRequests();
    falocal->ClearRequests();
    settings.Fatype = c.fatype;
    Save();
    // Rewinding to start gives each case the same file stamp.
    clock.Advance(start - clock.Now());  // clearing the message waited a second
    // Either route backs up the server in use.
    ASSERT_TRUE(IsEmptyOk(backup::PostBackupFALocal(env, kPost)));
    FakeKestrum& used = c.cloud ? *facloud : *falocal;
    FakeKestrum& other = c.cloud ? *falocal : *facloud;
    auto got = used.RequestsTo(fakes::kBackupPath);
    ASSERT_EQ(got.size(), 1u) << log.Text();
    EXPECT_EQ(other.Requests().size(), 0u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].query, c.cloud ? "backup_apikey=backup-key-a41d" : "backup_apikey=");
    // The backup request sends no body.
    EXPECT_EQ(got[0].body_size, 0);
    EXPECT_EQ(got[0].user, c.cloud ? "dorvik" : "clinic-user");
    EXPECT_EQ(got[0].pass, c.cloud ? "cloud-apikey" : "clinic-pass");
    EXPECT_TRUE(backups.Read(c.file) == backup_bytes)
        << testing::PrintToString(FileNames(backups.path()));
    // Removing the file lets the next case start from an empty folder.
    std::filesystem::remove(backups.Join(c.file));
    EXPECT_TRUE(FileNames(backups.path()).empty());
  }
  // A successful backup logs nothing and leaves no progress message.
  EXPECT_TRUE(log.Messages().empty()) << log.Text();
  EXPECT_EQ(Progress(), "");
}

// A fatype containing a slash or ".." is refused by name before anything is written, and the
// refusal is both returned and logged. A stored backup has mode 0600.
TEST_F(ActionsTest, AFirstAidTypeNeverLeadsABackupOutOfTheFolderAndBackupsAreOwnerOnly) {
  // The backup folder sits inside a folder of ours, beside a folder a name could climb to.
  std::filesystem::create_directory(backups.Join("inner"));
  std::filesystem::create_directory(backups.Join("outside"));
  // The backup folder is inner, so "../outside" would reach a real sibling folder.
  settings.Backuppath = backups.Join("inner");
  settings.Fatype = "falocal";
  Save();
  ASSERT_TRUE(IsEmptyOk(backup::PostBackupFALocal(env, kPost)));
  struct stat st {};
  ASSERT_EQ(::stat(backups.Join("inner/falocal_20240501093000.dump").c_str(), &st), 0);
  // Masking with 0777 compares only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (const char* fatype : {"../outside/escaped", "../escaped", "a/b"}) {
    SCOPED_TRACE(fatype);
    settings.Fatype = fatype;
    Save();
    // Refused with the reason, and nothing written anywhere.
    const base::HandlerResult answer = backup::PostBackupFALocal(env, kPost);
    ASSERT_FALSE(IsEmptyOk(answer));
    EXPECT_TRUE(ErrorOf(answer).starts_with(std::string("refused file name \"") + fatype))
        << ErrorOf(answer);
    EXPECT_TRUE(FileNames(backups.Join("outside")).empty());
    // Nothing new may appear in the parent folder either.
    EXPECT_EQ(FileNames(backups.path()), (std::vector<std::string>{"inner", "outside"}));
    EXPECT_EQ(FileNames(backups.Join("inner")),
              std::vector<std::string>{"falocal_20240501093000.dump"});
    EXPECT_TRUE(log.Contains(std::string("refused file name \"") + fatype)) << log.Text();
  }
  ExpectNoKeys();
}

// With the fixture's settings the cloud is in use, so each handler makes its own backup request to
// it.
TEST_F(ActionsTest, BothRoutesBackUpTheCloudServerWhenItIsInUse) {
  for (const base::Handler& h :
       {Bound(backup::PostBackupFACloud), Bound(backup::PostBackupFALocal)}) {
    EXPECT_TRUE(IsEmptyOk(h(kPost)));
  }
  EXPECT_EQ(facloud->CountTo(fakes::kBackupPath), 2u);
  EXPECT_EQ(falocal->Requests().size(), 0u);
  // Each clear of the progress message waits one second.
  EXPECT_EQ(FileNames(backups.path()), (std::vector<std::string>{"facloud_20240501093000.dump",
                                                                 "facloud_20240501093001.dump"}));
}

// Only scheme, host and port of FALocal are kept. Its path and query give way to the backup path
// and an empty key.
TEST_F(ActionsTest, TheConfiguredPathIsDroppedFromTheBackupAddress) {
  settings.Fatype = "falocal";
  settings.FALocal = falocal->URL() + "/kestrum/api?x=1";
  Save();
  backup::BackupDump(env);
  auto got = falocal->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/dorvik/backup");
  EXPECT_EQ(got[0].query, "backup_apikey=");
}

// Any status but 200, 201 included, is a failure. It returns text naming the status and leaves no
// file and no log line.
TEST_F(ActionsTest, AnAnswerOtherThan200LeavesNoFileAndNoLine) {
  for (int status : {201, 404, 500}) {
    SCOPED_TRACE(status);
    fakes::Download d;
    d.status = status;
    d.body = backup_bytes;
    fakes::SetDownload(*facloud, "POST", fakes::kBackupPath, d);
    EXPECT_EQ(
        backup::BackupDump(env).text(),
        "応急措置サーバーがバックアップを返しませんでした（応答 " + std::to_string(status) + "）");
    EXPECT_TRUE(FileNames(backups.path()).empty());
    EXPECT_EQ(log.Messages(), std::vector<std::string>{});
  }
}

// The download is cut at 1 MiB. BackupDump's result tests true, as it does for each failure here,
// and the partial file is gone under any name. The one log line starts with the POST target.
TEST_F(ActionsTest, ABrokenBackupLeavesNoFileUnderAnyNameAndLogsTheError) {
  fakes::Download d;
  d.body = backup_bytes;
  d.cut_after = 1024 * 1024;
  fakes::SetDownload(*facloud, "POST", fakes::kBackupPath, d);
  EXPECT_TRUE(backup::BackupDump(env));
  EXPECT_TRUE(FileNames(backups.path()).empty());
  ASSERT_EQ(log.Messages().size(), 1u) << testing::PrintToString(log.Messages());
  EXPECT_TRUE(log.Messages()[0].starts_with(
      "Post \"https://clinic.firstaid.kestrum.cloud.localhost:" + std::to_string(facloud->port()) +
      "/dorvik/backup\": "))
      << log.Messages()[0];
  ExpectNoKeys();
}

// Three failures in turn, each checked on the latest log line.
TEST_F(ActionsTest, FailuresAreLoggedWithoutKeys) {
  // No backup folder: the file cannot be made.
  settings.Backuppath = backups.Join("missing");
  Save();
  backup::BackupDump(env);
  EXPECT_EQ(log.Messages().back(), "open " +
                                       backups.Join("missing/facloud_20240501093000.dump.tmp") +
                                       ": no such file or directory");
  // Server gone.
  facloud->Stop();
  EXPECT_TRUE(backup::BackupDump(env));
  EXPECT_TRUE(
      log.Messages().back().starts_with("Post \"https://clinic.firstaid.kestrum.cloud.localhost:"))
      << log.Messages().back();
  // No client: setupClient's line, then the target without its query.
  settings.Cert = dir.Join("missing.p12");
  // With the key added to the query, the expected line ends at the bare path, so the query is
  // dropped from the logged target.
  settings.FACloud += "/x?backup_apikey=" + std::string(kBackupkey);
  Save();
  EXPECT_TRUE(backup::BackupDump(env));
  EXPECT_EQ(log.Messages().back(),
            "setupClient Error: open " + dir.Join("missing.p12") + ": no such file or directory " +
                facloud->URL("clinic.firstaid.kestrum.cloud.localhost") + "/x");
  ExpectNoKeys();
}

// Restore always asks the cloud server, even with falocal in use. LastFACloud gets the display
// form of the moment of the 200, and the logged line is the target without its query.
TEST_F(ActionsTest, RestoreAsksTheCloudServerWithTheKeyAndRecordsTheMomentOf200) {
  settings.Fatype = "falocal";
  Save();
  fakes::Answer a;
  a.body = "ignored";
  facloud->SetAnswer("POST", fakes::kRestorePath, a);
  // A minute later, so the recorded time differs from the fixture's start.
  clock.Advance(std::chrono::minutes(1));
  const base::SysTime at = clock.Now();
  EXPECT_TRUE(IsEmptyOk(backup::PostRestoreFACloud(env, kPost)));
  auto got = facloud->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/dorvik/restore");
  EXPECT_EQ(got[0].query, "backup_apikey=backup-key-a41d");
  EXPECT_EQ(got[0].user, "dorvik");
  EXPECT_EQ(store::ReadSettings(env).LastFACloud, base::FormatDisplay(at));
  EXPECT_EQ(log.Messages().back(),
            facloud->URL("clinic.firstaid.kestrum.cloud.localhost") + "/dorvik/restore");
  EXPECT_EQ(falocal->Requests().size(), 0u);
  EXPECT_EQ(Progress(), "");
  ExpectNoKeys();
}

// Every way a backup can end, with the console's answer: 200 only when a whole backup file
// was stored, else 500 with the reason; never a partial file under any name.
TEST_F(ActionsTest, BackupOutcomesAndTheirAnswers) {
  // Transport errors begin with Post and the quoted target, so they are matched as a prefix.
  const std::string post_prefix =
      "Post \"https://clinic.firstaid.kestrum.cloud.localhost:" + std::to_string(facloud->port());
  const struct {
    const char* name;
    // Runs after settings and the whole download are reset, so each case changes only what it
    // needs.
    std::function<void()> prepare;
    int status;
    std::string reason;  // the answer's error text; prefix when `prefix_only`
    bool prefix_only;
    bool file_stored;
  } cases[] = {
      {"whole backup", [] {}, 200, "", false, true},
      {"refused with 503",
       [&] {
         fakes::Download d;
         d.status = 503;
         fakes::SetDownload(*facloud, "POST", fakes::kBackupPath, d);
       },
       500, "応急措置サーバーがバックアップを返しませんでした（応答 503）", false, false},
      {"download breaks off",
       [&] {
         fakes::Download d;
         d.body = backup_bytes;
         d.cut_after = 1024 * 1024;
         fakes::SetDownload(*facloud, "POST", fakes::kBackupPath, d);
       },
       500, post_prefix + "/dorvik/backup\": ", true, false},
      {"missing backup folder",
       [&] {
         settings.Backuppath = backups.Join("missing");
         Save();
       },
       500,
       "open " + backups.Join("missing/facloud_20240501093000.dump.tmp") +
           ": no such file or directory",
       false, false},
      {"write fails (file size limit)", [] {}, 500,
       "write " + backups.Join("facloud_20240501093000.dump.tmp") + ": file too large", false,
       false},
      {"server gone",
       [&] {
         settings.Fatype = "falocal";
         settings.FALocal = "http://127.0.0.1:1";
         Save();
       },
       500, "Post \"http://127.0.0.1:1/dorvik/backup\": ", true, false},
      {"unreadable settings", [&] { dir.Write("settings.json", "{\"vmmemory\":\"2\"}"); }, 500,
       "json: cannot unmarshal string", true, false},
  };
  const base::SysTime start = clock.Now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings = Settings(backups.path());
    settings.Backupkey = kBackupkey;
    Save();
    fakes::Download whole;
    whole.body = backup_bytes;
    fakes::SetDownload(*facloud, "POST", fakes::kBackupPath, whole);
    c.prepare();
    // Every case writes at the same stamp, which the expected .tmp names rely on.
    clock.Advance(start - clock.Now());
    // The size cap is chosen by case name, so renaming that case would drop the cap.
    const bool limit_size = std::string(c.name).starts_with("write fails");
    struct rlimit saved {};
    if (limit_size) {
      // The file may grow to 1 MiB; the next write fails with EFBIG instead of a signal.
      ::signal(SIGXFSZ, SIG_IGN);
      ::getrlimit(RLIMIT_FSIZE, &saved);
      struct rlimit small = saved;
      small.rlim_cur = 1024 * 1024;
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
    const base::HandlerResult answer = backup::PostBackupFACloud(env, kPost);
    // The cap is lifted right after the call, so only this one handler call runs under it.
    if (limit_size) {
      ::setrlimit(RLIMIT_FSIZE, &saved);
      ::signal(SIGXFSZ, SIG_DFL);
    }
    if (c.status == 200) {
      EXPECT_TRUE(IsEmptyOk(answer)) << ErrorOf(answer);
    } else if (c.prefix_only) {
      EXPECT_TRUE(ErrorOf(answer).starts_with(c.reason)) << ErrorOf(answer);
    } else {
      EXPECT_EQ(ErrorOf(answer), c.reason);
    }
    const std::vector<std::string> want =
        c.file_stored ? std::vector<std::string>{"facloud_20240501093000.dump"}
                      : std::vector<std::string>{};
    EXPECT_EQ(FileNames(backups.path()), want);
    if (c.file_stored) {
      EXPECT_TRUE(backups.Read(want[0]) == backup_bytes);
    }
    EXPECT_EQ(Progress(), "");
    // The folder is emptied so the next case's file check starts clean.
    for (const auto& name : FileNames(backups.path())) std::filesystem::remove(backups.Join(name));
  }
  ExpectNoKeys();

  // The refusal of a second action stays as it is.
  ASSERT_FALSE(store::ProgressMessage(env, "仮想環境を再構築中です"));
  EXPECT_EQ(ErrorOf(backup::PostBackupFALocal(env, kPost)), store::kAlreadyRunning);
  ASSERT_FALSE(store::ProgressMessage(env, ""));
}

// A load is recorded only when the cloud first-aid server answered 200; otherwise the
// console gets 500 with the reason and the last restore time stays as it was.
TEST_F(ActionsTest, RestoreOutcomesAndTheirAnswers) {
  const struct {
    const char* name;
    // The "server gone" case stops the cloud fake, and it is last, so no later case needs that
    // server.
    int server_status;   // 0: no server at the address
    std::string reason;  // prefix of the answer's error text; "" for 200
  } cases[] = {
      {"confirmed", 200, ""},
      {"server error", 500,
       "クラウド応急措置サーバーがバックアップから反映できませんでした（応答 500）"},
      {"not found", 404,
       "クラウド応急措置サーバーがバックアップから反映できませんでした（応答 404）"},
      {"server gone", 0, "Post \"https://clinic.firstaid.kestrum.cloud.localhost:"},
  };
  settings.LastFACloud = "2024/04/01 08:00:00";
  Save();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reloads the saved settings and resets LastFACloud, so a time recorded by one case
    // does not carry into the next.
    settings = store::ReadSettings(env);
    settings.LastFACloud = "2024/04/01 08:00:00";
    Save();
    if (c.server_status == 0) {
      facloud->Stop();
    } else {
      fakes::Answer a;
      a.status = c.server_status;
      facloud->SetAnswer("POST", fakes::kRestorePath, a);
    }
    // Each case is a minute later, so a newly recorded time differs from any earlier one.
    clock.Advance(std::chrono::minutes(1));
    const base::SysTime at = clock.Now();
    const base::HandlerResult answer = backup::PostRestoreFACloud(env, kPost);
    if (c.reason.empty()) {
      EXPECT_TRUE(IsEmptyOk(answer)) << ErrorOf(answer);
      EXPECT_EQ(store::ReadSettings(env).LastFACloud, base::FormatDisplay(at));
    } else {
      EXPECT_TRUE(ErrorOf(answer).starts_with(c.reason)) << ErrorOf(answer);
      EXPECT_EQ(store::ReadSettings(env).LastFACloud, "2024/04/01 08:00:00");
    }
    EXPECT_EQ(Progress(), "");
  }
  ExpectNoKeys();
}

// With another message shown, all three handlers are refused before any request and leave that
// message.
TEST_F(ActionsTest, ActionsAreRefusedWhileAnotherMessageIsShownAndShowTheirOwn) {
  ASSERT_FALSE(store::ProgressMessage(env, "仮想環境を再構築中です"));
  for (const base::Handler& h : {Bound(backup::PostBackupFACloud), Bound(backup::PostBackupFALocal),
                                 Bound(backup::PostRestoreFACloud)}) {
    EXPECT_EQ(ErrorOf(h(kPost)), store::kAlreadyRunning);
  }
  EXPECT_EQ(facloud->Requests().size(), 0u);
  EXPECT_EQ(Progress(), "仮想環境を再構築中です");
  ASSERT_FALSE(store::ProgressMessage(env, ""));

  // While the action runs, its own message is shown.
  std::string during_backup, during_restore;
  // The observer reads the progress message as each request arrives. The request path decides
  // which slot it fills, which shows that each action shows its own message while it runs.
  facloud->SetObserver([&](const fakes::Recorded& r) {
    (r.path == fakes::kBackupPath ? during_backup : during_restore) = Progress();
  });
  backup::PostBackupFACloud(env, kPost);
  backup::PostRestoreFACloud(env, kPost);
  facloud->SetObserver(nullptr);
  EXPECT_EQ(during_backup, backup::kBackupMessage);
  EXPECT_EQ(during_restore, backup::kRestoreMessage);
  EXPECT_EQ(Progress(), "");
}

// With settings.json gone, both actions and the handler return the open error. The message is
// still cleared, and a line with the ======> marker is logged, as on fault stack lines in the
// status timer test.
TEST_F(ActionsTest, UnreadableSettingsAreCaughtReportedAndTheMessageStillCleared) {
  std::filesystem::remove(dir.Join("settings.json"));
  const std::string missing = "open " + dir.Join("settings.json") + ": no such file or directory";
  EXPECT_EQ(backup::BackupDump(env).text(), missing);
  EXPECT_EQ(backup::RestoreDump(env).text(), missing);
  EXPECT_EQ(ErrorOf(backup::PostBackupFACloud(env, kPost)), missing);
  EXPECT_EQ(Progress(), "");
  EXPECT_TRUE(log.Contains("======>"));
}

}  // namespace
