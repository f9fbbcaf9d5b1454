// DownloadUpdate against the fake first-aid console, and md5File.
#include "update/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "kestrum/fake_kestrum.h"
#include "kestrum/three_servers.h"
#include "kestrum/transfers.h"
#include "support/testing.h"
#include "update/selfupdate.h"

namespace {

using fakes::Download;
using fakes::FakeKestrum;
using testing_support::SelfExecutableBytes;
using testing_support::StoreFixture;
using testing_support::TempDir;

constexpr const char* kBackupkey = "backup-key-7f3e";

// Combines a test environment and captured log with the facloud and falocal fakes from
// ThreeServers. Every test starts with saved settings, an empty backup folder and an installed
// executable.
class UpdateTest : public ::testing::Test, public StoreFixture, public fakes::ThreeServers {
 protected:
  // Both start with the test program's bytes, so each is a valid executable, and their different
  // suffixes give them different MD5 digests.
  const std::string installed = SelfExecutableBytes() + "installed";
  const std::string build = SelfExecutableBytes() + "newer build";
  store::Settings settings = Settings(dir.Join("backup"));
  update::Updater updater{env};

  // Settings carrying the backup key are saved before the installed executable is written and its
  // path set. Both fakes then get the transfer endpoints that the download uses.
  UpdateTest() {
    settings.Backupkey = kBackupkey;
    Save();
    std::filesystem::create_directories(dir.Join("backup"));
    dir.Write("dorvikkestrum", installed);
    env.paths.executable = dir.Join("dorvikkestrum");
    fakes::AddTransferEndpoints(*facloud);
    fakes::AddTransferEndpoints(*falocal);
  }

  void Save() { dir.Write("settings.json", fakes::SettingsFile(settings)); }

  void Offer(FakeKestrum& fake, const std::string& bytes, long long cut_after = -1) {
    Download d;
    d.body = bytes;
    d.cut_after = cut_after;
    fakes::SetDownload(fake, "GET", fakes::kUpdateDownloadPath, d);
  }

  // Everything the log holds must be free of the keys.
  void ExpectNoKeys() {
    // Both the cloud API key and the backup key are searched for in the whole captured log.
    for (const std::string& key : {settings.Apikey, std::string(kBackupkey)}) {
      EXPECT_FALSE(log.Contains(key)) << log.Text();
    }
  }
};

TEST_F(UpdateTest, InstallsANewerBuildOnceAndAsksNoMoreInThisProcess) {
  Offer(*facloud, build);
  updater.DownloadUpdate();

  auto asked = facloud->RequestsTo(fakes::kUpdateDownloadPath);
  ASSERT_EQ(asked.size(), 1u) << log.Text();
  EXPECT_EQ(asked[0].method, "GET");
  // The query carries both keys and the MD5 of the installed file. No Authorization header is
  // sent, and the cloud client certificate is the one presented.
  EXPECT_EQ(asked[0].query, "apikey=cloud-apikey&backup_apikey=backup-key-7f3e&hash=" +
                                fakes::Md5Hex(installed) + "&name=dorvikkestrum_linux");
  EXPECT_FALSE(asked[0].has_auth);
  EXPECT_EQ(asked[0].client_cn, "dorvik-cloud");

  EXPECT_EQ(dir.Read("dorvikkestrum"), build);
  // The build is installed over the executable and also kept in the backup folder, with no .tmp
  // file left beside it.
  EXPECT_EQ(dir.Read("backup/dorvikkestrum_linux"), build);
  EXPECT_FALSE(dir.Exists("backup/dorvikkestrum_linux.tmp"));
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"Starting update download...", "auto update success!"}));
  EXPECT_TRUE(updater.installed());

  // A second call after a successful install sends no further request, so the count stays 1.
  updater.DownloadUpdate();
  EXPECT_EQ(facloud->CountTo(fakes::kUpdateDownloadPath), 1u);
  ExpectNoKeys();
}

TEST_F(UpdateTest, TheAddressFollowsThePathJoinRule) {
  const std::string origin = facloud->URL("clinic.firstaid.kestrum.cloud.localhost");
  const struct {
    std::string facloud;
    std::string path;
  } cases[] = {
      {origin, "/update_download"},
      {origin + "/", "//update_download"},
      {origin + "/p", "//p/update_download"},
      {origin + "/p/../q/", "//q/update_download"},
  };
  // The path the fake sees is checked for each origin. For example, an origin ending in "/p/../q/"
  // is asked at "//q/update_download": the ".." is resolved, yet a doubled slash remains at the
  // front.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.facloud);
    // Requests are cleared each round so that got holds only this round's request.
    facloud->ClearRequests();
    settings.FACloud = c.facloud;
    Save();
    updater.DownloadUpdate();
    auto got = facloud->Requests();
    ASSERT_EQ(got.size(), 1u) << log.Text();
    EXPECT_EQ(got[0].path, c.path);
    // The host was rewritten to the console's: the certificate names it, and the fake
    // sees the console name in the Host header.
    EXPECT_TRUE(got[0].Header("Host").starts_with("clinic.console.kestrum.cloud.localhost:"))
        << got[0].Header("Host");
  }
}

TEST_F(UpdateTest, AnIdenticalUpdateFileIsRemovedAndADifferentOneKept) {
  dir.Write("backup/dorvikkestrum_linux", installed);
  updater.DownloadUpdate();
  EXPECT_FALSE(dir.Exists("backup/dorvikkestrum_linux"));
  // The update file equal to the installed build is deleted, and the result of the deletion is
  // logged as "Remove: <nil>".
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Remove: <nil>"});

  dir.Write("backup/dorvikkestrum_linux", "an older build");
  updater.DownloadUpdate();
  EXPECT_EQ(dir.Read("backup/dorvikkestrum_linux"), "an older build");
  // The captured log accumulates, so a size still at 1 means the second call logged nothing.
  EXPECT_EQ(log.Messages().size(), 1u);
}

TEST_F(UpdateTest, NothingToDoLogsNothingAndWritesNothing) {
  // None of 204, 404 and 500 installs or logs the offered body. The log accumulates across rounds,
  // so emptiness is checked after each of the three.
  for (int status : {204, 404, 500}) {
    SCOPED_TRACE(status);
    Download d;
    d.status = status;
    d.body = build;
    fakes::SetDownload(*facloud, "GET", fakes::kUpdateDownloadPath, d);
    updater.DownloadUpdate();
    EXPECT_TRUE(log.Messages().empty()) << log.Text();
    EXPECT_TRUE(std::filesystem::is_empty(dir.Join("backup")));
    EXPECT_EQ(dir.Read("dorvikkestrum"), installed);
  }
}

TEST_F(UpdateTest, ABodyThatIsNoExecutableIsNotInstalled) {
  // A shell script has no ELF magic, so selfupdate refuses it, and the reason is logged after the
  // start line.
  Offer(*facloud, "#!/bin/sh\nrm -rf /\n");
  updater.DownloadUpdate();
  EXPECT_EQ(dir.Read("dorvikkestrum"), installed);
  EXPECT_FALSE(updater.installed());
  ASSERT_EQ(log.Messages().size(), 2u) << log.Text();
  EXPECT_EQ(log.Messages()[0], "Starting update download...");
  EXPECT_EQ(log.Messages()[1], "selfupdate: not an ELF executable: no ELF magic");
}

TEST_F(UpdateTest, NothingComingOverPlainHttpIsInstalled) {
  // The plain-HTTP fake is asked once, but its answer is refused, and nothing reaches the backup
  // folder either.
  Offer(*falocal, build);
  settings.FACloud = falocal->URL();
  Save();
  updater.DownloadUpdate();
  EXPECT_EQ(falocal->CountTo(fakes::kUpdateDownloadPath), 1u);
  EXPECT_EQ(dir.Read("dorvikkestrum"), installed);
  EXPECT_FALSE(dir.Exists("backup/dorvikkestrum_linux"));
  EXPECT_FALSE(updater.installed());
  ASSERT_EQ(log.Messages().size(), 1u) << log.Text();
  EXPECT_TRUE(
      log.Messages()[0].starts_with("selfupdate: not installed: the update did not come "
                                    "over TLS with a verified server certificate"))
      << log.Messages()[0];
  ExpectNoKeys();
}

TEST_F(UpdateTest, ABrokenDownloadLeavesNoUpdateFile) {
  // The fake cuts the body after 100000 bytes. The second log line is the copy error naming the
  // address without its query, and no partial file stays in backup.
  Offer(*facloud, build, 100000);
  updater.DownloadUpdate();
  EXPECT_EQ(dir.Read("dorvikkestrum"), installed);
  EXPECT_TRUE(std::filesystem::is_empty(dir.Join("backup")));
  ASSERT_EQ(log.Messages().size(), 2u) << log.Text();
  EXPECT_TRUE(
      log.Messages()[1].starts_with("copy: Get \"https://clinic.console.kestrum.cloud."
                                    "localhost:" +
                                    std::to_string(facloud->port()) + "/update_download\": "))
      << log.Messages()[1];
  ExpectNoKeys();
}

TEST_F(UpdateTest, FailuresBeforeTheRequestAreLoggedOnce) {
  // With the server stopped, exactly one line is logged, labelled "client:", naming the same
  // address without its query.
  facloud->Stop();
  updater.DownloadUpdate();
  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_TRUE(
      log.Messages()[0].starts_with("client: Get \"https://clinic.console.kestrum.cloud."
                                    "localhost:" +
                                    std::to_string(facloud->port()) + "/update_download\": "))
      << log.Messages()[0];
  ExpectNoKeys();
}

TEST_F(UpdateTest, AnExecutableOfAnotherNameStopsBeforeAnyRequest) {
  // Without the executable its MD5 cannot be computed, so no request is made. The logged text
  // keeps a space before the colon.
  std::filesystem::remove(dir.Join("dorvikkestrum"));
  updater.DownloadUpdate();
  EXPECT_EQ(facloud->Requests().size(), 0u);
  EXPECT_TRUE(log.Contains("md5File: failed open file : " + dir.Join("dorvikkestrum")));
}

TEST_F(UpdateTest, AnEmptyFACloudStopsAtTheClient) {
  // An empty FACloud fails in setupClient, which logs its own line before the caller logs the
  // wrapped error.
  settings.FACloud = "";
  Save();
  updater.DownloadUpdate();
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"host is empty: ", "setupClient: host is empty"}));
}

TEST(Md5File, DigestsAndErrors) {
  TempDir dir;
  dir.Write("empty", "");
  dir.Write("abc", "abc");
  std::filesystem::create_directories(dir.Join("folder"));
  EXPECT_EQ(update::md5File(dir.Join("empty")).value, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(update::md5File(dir.Join("abc")).value, "900150983cd24fb0d6963f7d28e17f72");
  // 3 * 4096 + 17 = 12305 bytes, not a multiple of 4096. It is compared against the helper's
  // digest rather than a fixed value.
  std::string big(3 * 4096 + 17, 'x');
  dir.Write("big", big);
  EXPECT_EQ(update::md5File(dir.Join("big")).value, fakes::Md5Hex(big));

  auto missing = update::md5File(dir.Join("missing"));
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err.text(), "failed open file : " + dir.Join("missing"));
  // A folder opens yet cannot be hashed, so the error names the copy step rather than the open.
  auto folder = update::md5File(dir.Join("folder"));
  ASSERT_TRUE(folder.err);
  EXPECT_EQ(folder.err.text(), "failed file hash copy : " + dir.Join("folder"));
}

}  // namespace
