// The dump synchronisation against the fake servers: the cloud path, the upload, the
// on-premises path, stamps and pruning.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "backup/backup.h"
#include "base/clock.h"
#include "base/json.h"
#include "history/history.h"
#include "kestrum/fake_kestrum.h"
#include "kestrum/scoped_env.h"
#include "kestrum/stdout_capture.h"
#include "kestrum/three_servers.h"
#include "kestrum/transfers.h"
#include "support/testing.h"

namespace {

using fakes::FakeKestrum;
using testing_support::FileNames;
using testing_support::StoreFixture;
using testing_support::TempDir;

// The backup key saved into the fixture's settings; the download and upload queries must carry it
// as backup_apikey, and ExpectNoKeys checks that it never appears in the log.
constexpr const char* kDumpsBackupkey = "backup-key-51c9";
constexpr int kJstOffset = 9 * 3600;

// Reads a civil time at UTC+9. The result of FromCivil is dereferenced without a check, so callers
// must pass only valid dates.
base::SysTime Jst(int y, int mo, int d, int h, int mi, int s) {
  return *base::FromCivil(y, mo, d, h, mi, s, kJstOffset);
}

// Sets both the access time and the modification time to whole seconds of t. DumpStamp later reads
// latest.dump's modification time back as its stamp, so this is how tests pick a stamp. A nonzero
// return from utimensat is a fatal failure that reports the path.
void SetMtime(const std::string& path, base::SysTime t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Returns the modification time cut to whole seconds, so it compares equal to a Jst(...) value set
// through SetMtime.
base::SysTime Mtime(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return base::SysTime(std::chrono::seconds(st.st_mtim.tv_sec));
}

// A dump large enough to travel in many pieces.
std::string DumpBytes(char seed, std::size_t size = 3 * 1024 * 1024 + 17) {
  // The default size is 3 × 1024 × 1024 + 17 = 3145745 bytes. Each byte depends on the seed and
  // its index, so the content varies along the file and the upload's size and MD5 checks would
  // catch lost or reordered pieces.
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = char(seed + (i * 2654435761u >> 13));
  return bytes;
}

// The fixture mixes the store fixture (env, log, clock, dir come from the bases) with three fake
// servers. host answers the dump download, and facloud receives the upload.
class DumpsTest : public ::testing::Test, public StoreFixture, public fakes::ThreeServers {
 protected:
  // The folder the settings use as backup path; every file assertion lists or reads it.
  TempDir backups;
  store::Settings settings = Settings(backups.path());
  const std::string dump = DumpBytes('a');

  // Puts the console host under the cloud domain, which sends passes down the cloud path.
  // OnPremisesTest replaces it with a host outside that domain. Save must run before any pass
  // reads settings.json.
  DumpsTest() {
    settings.Host = host->URL("clinic.app.kestrum.cloud.localhost");
    settings.Backupkey = kDumpsBackupkey;
    Save();
    // Both servers get the transfer routes, so the download is answered by host and the upload by
    // facloud.
    fakes::AddTransferEndpoints(*host);
    fakes::AddTransferEndpoints(*facloud);
  }
  // A download installs UTC+9 as the process zone, and some tests fix the zone themselves.
  // Restoring the system zone keeps that from leaking into later tests.
  ~DumpsTest() override { base::UseSystemZone(); }

  // Passes read settings.json and not the member, so every change to settings needs another Save
  // before the next pass.
  void Save() { dir.Write("settings.json", fakes::SettingsFile(settings)); }
  std::string Backup(const std::string& name) const { return backups.Join(name); }

  // Serves the given filename and bytes on the dump download. The default cut_after of -1 is used
  // for complete downloads, while ABrokenDownload passes a byte count to break the body after that
  // many bytes.
  void OfferDump(const std::string& filename, const std::string& bytes, long long cut_after = -1) {
    fakes::Download d = fakes::DumpAnswer(filename, bytes);
    d.cut_after = cut_after;
    fakes::SetDownload(*host, "GET", fakes::kDumpDownloadPath, d);
  }

  // Returns the text after "uptime=" (7 characters) in the latest dump request. That parameter
  // comes last in the query, so the rest of the query is its value. Returns "(none)" when nothing
  // was requested.
  std::string LastUptime() const {
    auto asked = host->RequestsTo(fakes::kDumpDownloadPath);
    if (asked.empty()) return "(none)";
    const std::string& q = asked.back().query;
    return q.substr(q.find("uptime=") + 7);
  }

  // Checks both the API key and the backup key against the whole log text.
  void ExpectNoKeys() const {
    for (const std::string& key : {settings.Apikey, std::string(kDumpsBackupkey)}) {
      EXPECT_FALSE(log.Contains(key)) << log.Text();
    }
  }
};

// The folder is empty, so no stamp exists yet and the request must ask for uptime=init.
TEST_F(DumpsTest, AFreshFolderAsksWithInitAndEndsWithLatestDumpDatedInUtcPlus9) {
  OfferDump("20240501093000", dump);
  backup::DownloadDumpAndUpload(env);

  auto asked = host->RequestsTo(fakes::kDumpDownloadPath);
  ASSERT_EQ(asked.size(), 1u) << log.Text();
  EXPECT_EQ(asked[0].method, "GET");
  // The download carries its keys in the query, with no Authorization header; the client
  // certificate identifies the caller instead.
  EXPECT_EQ(asked[0].query, "apikey=cloud-apikey&backup_apikey=backup-key-51c9&uptime=init");
  EXPECT_FALSE(asked[0].has_auth);
  EXPECT_EQ(asked[0].client_cn, "dorvik-cloud");
  // The request goes to the console name derived from the app host in settings, not to the host as
  // saved.
  EXPECT_TRUE(asked[0].Header("Host").starts_with("clinic.console.kestrum.cloud.localhost:"));

  auto uploads = facloud->RequestsTo(fakes::kUploadPath);
  ASSERT_EQ(uploads.size(), 1u);
  const auto& up = uploads[0];
  EXPECT_EQ(up.method, "POST");
  EXPECT_EQ(up.query, "backup_apikey=backup-key-51c9");
  EXPECT_EQ(up.body_size, static_cast<long long>(dump.size()));
  EXPECT_EQ(up.body_md5, fakes::Md5Hex(dump));
  // The upload is streamed chunked, with no Content-Length and no Content-Type. Its size and MD5
  // prove that every piece arrived in order.
  EXPECT_EQ(up.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(up.Header("Content-Length"), "");
  EXPECT_EQ(up.Header("Content-Type"), "");
  // Only the upload uses basic auth: a fixed user name with the API key as password.
  EXPECT_TRUE(up.has_auth);
  EXPECT_EQ(up.user, "dorvik");
  EXPECT_EQ(up.pass, "cloud-apikey");

  // With nothing to replace, no archive is made, and the tmp file is gone after the rename.
  EXPECT_EQ(FileNames(backups.path()), std::vector<std::string>{"latest.dump"});
  EXPECT_EQ(backups.Read("latest.dump"), dump);
  // The filename 20240501093000 is read at UTC+9 and stamped onto latest.dump as 09:30:00 +9,
  // which the next pass sends as uptime.
  EXPECT_EQ(Mtime(Backup("latest.dump")), Jst(2024, 5, 1, 9, 30, 0));
  // The download installs UTC+9 as the process zone even though this test never set it.
  EXPECT_EQ(base::ZoneOffsetAt(base::SysTime{}), kJstOffset);
  // One pass sleeps exactly one second on the fixture's clock.
  EXPECT_EQ(clock.slept(), std::chrono::seconds(1));
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Starting download...", "Download...ok",
                                                      "UploadDump  start", "Uploaded...ok"}));
  ExpectNoKeys();
}

TEST_F(DumpsTest, TheReplacedDumpIsArchivedUnderItsOwnStamp) {
  // Fixing the zone at +9 before any download makes DumpStamp render the old mtime, 2024-04-30
  // 09:00 +9, as 20240430090000.
  base::SetFixedZone(kJstOffset);
  backups.Write("latest.dump", "older dump");
  SetMtime(Backup("latest.dump"), Jst(2024, 4, 30, 9, 0, 0));
  OfferDump("20240501093000", dump);
  backup::DownloadDumpAndUpload(env);

  // The request asked with the stamp of the latest.dump being replaced, and that same stamp names
  // its archive.
  EXPECT_EQ(LastUptime(), "20240430090000");
  EXPECT_EQ(FileNames(backups.path()),
            (std::vector<std::string>{"20240430090000.dump", "latest.dump"}));
  EXPECT_EQ(backups.Read("20240430090000.dump"), "older dump");
  EXPECT_EQ(backups.Read("latest.dump"), dump);
  // The next pass asks with the new dump's own time.
  backup::DownloadDumpAndUpload(env);
  // After the rotation, latest.dump carries the new dump's time, so the following request asks
  // with 20240501093000.
  EXPECT_EQ(LastUptime(), "20240501093000");
}

TEST_F(DumpsTest, AnArchiveNeverReplacesAFileAndLatestDumpIsKept) {
  base::SetFixedZone(kJstOffset);
  backups.Write("latest.dump", "older dump");
  SetMtime(Backup("latest.dump"), Jst(2024, 4, 30, 9, 0, 0));
  // This file takes the archive name the rotation would use, so the rename must fail instead of
  // overwriting it.
  backups.Write("20240430090000.dump", "an archive of the same stamp");
  OfferDump("20240501093000", dump);
  backup::DownloadDumpAndUpload(env);

  EXPECT_EQ(backups.Read("20240430090000.dump"), "an archive of the same stamp");
  // latest.dump still holds the old content, because the rotation stopped before the new dump took
  // its place.
  EXPECT_EQ(backups.Read("latest.dump"), "older dump");
  const auto messages = log.Messages();
  ASSERT_FALSE(messages.empty());
  // The last log line reports that latest.dump was kept, together with the rename error.
  EXPECT_NE(messages.back().find("Rotate: latest.dump is kept: rename"), std::string::npos)
      << log.Text();
  EXPECT_NE(messages.back().find("file exists"), std::string::npos) << log.Text();
  EXPECT_FALSE(log.Contains("Uploaded...ok"));
  ExpectNoKeys();
}

TEST_F(DumpsTest, StampsUseTheSystemZoneUntilTheFirstDownloadThenUtcPlus9) {
  base::UseSystemZone();
  // ScopedEnv sets TZ for this test's scope, and tzset makes the C library reread it. The system
  // zone is then UTC.
  fakes::ScopedEnv tz("TZ", "UTC0");
  ::tzset();
  backups.Write("latest.dump", "older dump");
  SetMtime(Backup("latest.dump"), Jst(2024, 4, 30, 9, 0, 0));
  // Before any download, the 09:00 +9 mtime is rendered in the system zone, UTC, as 00:00.
  EXPECT_EQ(backup::DumpStamp(Backup("latest.dump")), "20240430000000");
  // A filename with a suffix still gets the zone installed first, and only then does the stamp
  // parse fail.
  OfferDump("20240501093000.dump", dump);  // installs the zone, then fails the parse
  backup::DownloadDumpAndUpload(env);
  // The uptime was computed before the zone switched, so it still shows the UTC rendering.
  EXPECT_EQ(LastUptime(), "20240430000000");
  // After the switch, the same file renders at +9 as 20240430090000, and a missing file renders as
  // init.
  EXPECT_EQ(backup::DumpStamp(Backup("latest.dump")), "20240430090000");
  EXPECT_EQ(backup::DumpStamp(Backup("missing.dump")), "init");
}

TEST_F(DumpsTest, AFailedUploadDeletesTheTmpFileAndKeepsLatestDump) {
  base::SetFixedZone(kJstOffset);
  backups.Write("latest.dump", "older dump");
  SetMtime(Backup("latest.dump"), Jst(2024, 4, 30, 9, 0, 0));
  OfferDump("20240501093000", dump);
  // With the upload server down, the downloaded tmp file must be deleted, and latest.dump must
  // keep both its content and its mtime.
  facloud->Stop();
  backup::DownloadDumpAndUpload(env);

  EXPECT_EQ(FileNames(backups.path()), std::vector<std::string>{"latest.dump"});
  EXPECT_EQ(backups.Read("latest.dump"), "older dump");
  EXPECT_EQ(Mtime(Backup("latest.dump")), Jst(2024, 4, 30, 9, 0, 0));
  auto messages = log.Messages();
  // The four lines are: start of download, download ok, start of upload, and the client error that
  // names the upload URL.
  ASSERT_EQ(messages.size(), 4u) << log.Text();
  EXPECT_EQ(messages[2], "UploadDump  start");
  EXPECT_TRUE(
      messages[3].starts_with("client.Do: Post \"https://clinic.firstaid.kestrum.cloud.localhost:" +
                              std::to_string(facloud->port()) + "/dorvik/upload\": "))
      << messages[3];
  // A second pass still asks with the old stamp, which proves that latest.dump was not touched.
  backup::DownloadDumpAndUpload(env);
  EXPECT_EQ(LastUptime(), "20240430090000");
  ExpectNoKeys();
}

TEST_F(DumpsTest, AnUploadAnsweredWithAnyStatusStillRotates) {
  fakes::Answer refused;
  // A 500 status from the upload is not treated as a failure: the pass logs Uploaded...ok and
  // rotates.
  refused.status = 500;
  refused.body = "internal error";
  facloud->SetAnswer("POST", fakes::kUploadPath, refused);
  OfferDump("20240501093000", dump);
  backup::DownloadDumpAndUpload(env);
  EXPECT_EQ(FileNames(backups.path()), std::vector<std::string>{"latest.dump"});
  EXPECT_EQ(log.Messages().back(), "Uploaded...ok");
}

TEST_F(DumpsTest, NothingToFetchIsSilentAndChangesNothing) {
  backups.Write("latest.dump", "older dump");
  // For each of 304, 404 and 500, the download is ignored without any log line, file change or
  // upload. SCOPED_TRACE labels a failure with its status.
  for (int status : {304, 404, 500}) {
    SCOPED_TRACE(status);
    fakes::Download d = fakes::DumpAnswer("20240501093000", dump);
    d.status = status;
    fakes::SetDownload(*host, "GET", fakes::kDumpDownloadPath, d);
    backup::DownloadDumpAndUpload(env);
    EXPECT_TRUE(log.Messages().empty()) << log.Text();
    EXPECT_EQ(FileNames(backups.path()), std::vector<std::string>{"latest.dump"});
    EXPECT_EQ(facloud->CountTo(fakes::kUploadPath), 0u);
  }
}

TEST_F(DumpsTest, AFilenameThatIsNoBareStampKeepsTheCompleteTmpFile) {
  // The body downloads completely, and then the stamp parse fails on the ".dump" suffix.
  OfferDump("20240501093000.dump", dump);
  backup::DownloadDumpAndUpload(env);
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{
                "Starting download...",
                R"(ParseInLocation: parsing time "20240501093000.dump": extra text: ".dump")"}));
  // The complete tmp file is kept and no latest.dump is made, while the zone switch to +9 still
  // happened.
  EXPECT_EQ(FileNames(backups.path()), std::vector<std::string>{"latest.dump.tmp"});
  EXPECT_EQ(backups.Read("latest.dump.tmp"), dump);
  EXPECT_EQ(base::ZoneOffsetAt(base::SysTime{}), kJstOffset);
  EXPECT_EQ(facloud->CountTo(fakes::kUploadPath), 0u);
}

TEST_F(DumpsTest, AMissingOrMalformedDispositionStopsBeforeAnyFile) {
  const struct {
    bool present;
    const char* value;
    const char* line;
  } cases[] = {
      {false, "", "ParseMediaType: mime: no media type"},
      {true, "attachment filename=x", "ParseMediaType: mime: expected slash after first token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // DumpAnswer with false sends no disposition of its own, as the first case's error shows. Only
    // the second case adds a header, and that one lacks the ';' after the type.
    fakes::Download d = fakes::DumpAnswer("", dump, false);
    if (c.present) d.headers.emplace_back("Content-Disposition", c.value);
    fakes::SetDownload(*host, "GET", fakes::kDumpDownloadPath, d);
    backup::DownloadDumpAndUpload(env);
    EXPECT_EQ(log.Messages().back(), c.line);
    // The media type fails before any file is opened, so not even a tmp file exists.
    EXPECT_TRUE(FileNames(backups.path()).empty());
  }
}

TEST_F(DumpsTest, ABrokenDownloadLogsCopyAndUploadsNothing) {
  backups.Write("latest.dump", "older dump");
  // The body breaks after 1 MiB (1048576 of 3145745 bytes).
  OfferDump("20240501093000", dump, 1024 * 1024);
  backup::DownloadDumpAndUpload(env);
  auto messages = log.Messages();
  ASSERT_EQ(messages.size(), 2u) << log.Text();
  // The copy error names the download URL, and its text must not carry the keys in the query;
  // ExpectNoKeys checks that below.
  EXPECT_TRUE(messages[1].starts_with(
      "copy: Get \"https://clinic.console.kestrum.cloud.localhost:" + std::to_string(host->port()) +
      "/dump_download\": "))
      << messages[1];
  // Only the old latest.dump remains, with no leftover tmp file.
  EXPECT_EQ(FileNames(backups.path()), std::vector<std::string>{"latest.dump"});  // no partial tmp
  EXPECT_EQ(backups.Read("latest.dump"), "older dump");
  EXPECT_EQ(facloud->CountTo(fakes::kUploadPath), 0u);
  ExpectNoKeys();
}

TEST_F(DumpsTest, TheConsolePathIsJoinedAfterTwoSlashes) {
  // A host with the path "/p" yields the request path "//p/dump_download": the console path is
  // joined after a doubled slash. No dump is offered here, since only the path is checked.
  settings.Host += "/p";
  Save();
  backup::DownloadDumpAndUpload(env);
  auto asked = host->Requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].path, "//p/dump_download");
}

TEST_F(DumpsTest, FailuresBeforeTheDownloadAreLoggedWithoutKeys) {
  // A stopped console fails the client call, and a missing certificate then fails the client
  // setup. Neither line may carry a key.
  host->Stop();
  backup::DownloadDumpAndUpload(env);
  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_TRUE(
      log.Messages()[0].starts_with("client: Get \"https://clinic.console.kestrum.cloud."
                                    "localhost:" +
                                    std::to_string(host->port()) + "/dump_download\": "))
      << log.Messages()[0];

  settings.Cert = dir.Join("missing.p12");
  Save();
  backup::DownloadDumpAndUpload(env);
  EXPECT_TRUE(log.Messages().back().starts_with("setupClient: open " + dir.Join("missing.p12")))
      << log.Messages().back();
  ExpectNoKeys();
}

// UploadDump returns true on failure and false on success, as the next test shows. An empty
// FACloud fails the client setup, and a missing file fails the open. Neither case reaches the
// server.
TEST_F(DumpsTest, UploadFailuresAreLoggedAndReturned) {
  backups.Write("x.dump", "x");
  const struct {
    const char* name;
    std::function<void(store::Settings&)> change;
    std::string file;
    std::string line_start;
  } cases[] = {
      {"no client", [](store::Settings& s) { s.FACloud = ""; }, Backup("x.dump"),
       "setupClient error: host is empty"},
      {"no such file", [](store::Settings&) {}, Backup("missing.dump"),
       "os.Open: open " + Backup("missing.dump") + ": no such file or directory"},
  };
  // Each case starts from the original settings, so the first case's empty FACloud does not leak
  // into the second.
  const store::Settings original = settings;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings = original;
    c.change(settings);
    Save();
    EXPECT_TRUE(backup::UploadDump(env, c.file));
    EXPECT_EQ(log.Messages().back(), c.line_start);
  }
  EXPECT_EQ(facloud->CountTo(fakes::kUploadPath), 0u);
}

TEST_F(DumpsTest, TheUploadDropsAnyPathOfFACloud) {
  // The path and query appended to FACloud are dropped. The upload path is fixed, and its query
  // holds only the backup key.
  settings.FACloud += "/some/path?x=1";
  Save();
  backups.Write("x.dump", "x");
  EXPECT_FALSE(backup::UploadDump(env, Backup("x.dump")));
  auto got = facloud->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/dorvik/upload");
  EXPECT_EQ(got[0].query, "backup_apikey=backup-key-51c9");
}

// A host outside the cloud domain sends passes down the on-premises path. That path uploads
// latest.dump.local and never contacts the console.
class OnPremisesTest : public DumpsTest {
 protected:
  OnPremisesTest() {
    settings.Host = host->URL("onprem.localhost");
    Save();
  }
};

// Unlike the cloud path, the old latest.dump (09:00) is archived under the new local dump's stamp,
// 10:00, which gives 20240501100000.dump. latest.dump.local then becomes latest.dump and keeps its
// mtime.
TEST_F(OnPremisesTest, TheFormerLatestDumpIsNamedAfterTheNewDumpsStamp) {
  base::SetFixedZone(kJstOffset);
  backups.Write("latest.dump", "nine o'clock");
  SetMtime(Backup("latest.dump"), Jst(2024, 5, 1, 9, 0, 0));
  backups.Write("latest.dump.local", dump);
  SetMtime(Backup("latest.dump.local"), Jst(2024, 5, 1, 10, 0, 0));
  backup::UploadOnpreDump(env);

  auto uploads = facloud->RequestsTo(fakes::kUploadPath);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body_md5, fakes::Md5Hex(dump));
  EXPECT_EQ(FileNames(backups.path()),
            (std::vector<std::string>{"20240501100000.dump", "latest.dump"}));
  EXPECT_EQ(backups.Read("20240501100000.dump"), "nine o'clock");
  EXPECT_EQ(backups.Read("latest.dump"), dump);
  EXPECT_EQ(Mtime(Backup("latest.dump")), Jst(2024, 5, 1, 10, 0, 0));
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"UploadDump  start", "Uploaded...ok"}));
  // The on-premises path sends nothing to the console.
  EXPECT_EQ(host->Requests().size(), 0u);
}

TEST_F(OnPremisesTest, AnArchiveOfTheSameStampStopsTheRotation) {
  base::SetFixedZone(kJstOffset);
  backups.Write("latest.dump", "nine o'clock");
  backups.Write("latest.dump.local", dump);
  SetMtime(Backup("latest.dump.local"), Jst(2024, 5, 1, 10, 0, 0));
  // This file takes the name derived from the local dump's stamp, so the rotation stops and all
  // three files stay as they were.
  backups.Write("20240501100000.dump", "archived before");
  backup::UploadOnpreDump(env);
  EXPECT_EQ(FileNames(backups.path()),
            (std::vector<std::string>{"20240501100000.dump", "latest.dump", "latest.dump.local"}));
  EXPECT_EQ(backups.Read("20240501100000.dump"), "archived before");
  EXPECT_EQ(backups.Read("latest.dump"), "nine o'clock");
  EXPECT_TRUE(log.Contains("Rotate: latest.dump is kept:"));
}

TEST_F(OnPremisesTest, NoLocalDumpDoesNothingAndAFailedUploadKeepsIt) {
  // Without latest.dump.local, nothing is logged or sent.
  backup::UploadOnpreDump(env);
  EXPECT_TRUE(log.Messages().empty());
  EXPECT_EQ(facloud->Requests().size(), 0u);

  backups.Write("latest.dump", "older");
  backups.Write("latest.dump.local", dump);
  facloud->Stop();
  // A failed upload leaves both latest.dump and latest.dump.local in place.
  backup::UploadOnpreDump(env);
  EXPECT_EQ(FileNames(backups.path()),
            (std::vector<std::string>{"latest.dump", "latest.dump.local"}));
  EXPECT_EQ(backups.Read("latest.dump"), "older");
  EXPECT_NE(log.Messages().back().find("client.Do: "), std::string::npos);
}

// Pruning: 15 archived dumps and the names that are never pruned, all older than them.
TEST_F(DumpsTest, PruningKeepsThirteenArchivedDumpsAndNeverTouchesOtherNames) {
  // These names are never pruned, even though every one is older than the archives. They include
  // 10240101000000.dump, which has fourteen digits.
  const std::vector<std::string> others = {
      "latest.dump", "latest.dump.local",   "latest.dump.tmp",    "facloud_20240101000000.dump",
      "x.dump",      "10240101000000.dump", "20240101000000.dum", "2024010100000.dump"};
  for (std::size_t i = 0; i < others.size(); ++i) {
    backups.Write(others[i], "other");
    // Each name gets a distinct 2020 mtime one second apart, so pruning by age alone would remove
    // them first.
    SetMtime(Backup(others[i]), Jst(2020, 1, 1, 0, 0, int(i)));
  }
  std::vector<std::string> archived;
  // Fifteen archives are made, one for each day from 2024-03-01 to 2024-03-15, each with its mtime
  // at midnight +9 of that day.
  for (int day = 1; day <= 15; ++day) {
    char name[32];
    std::snprintf(name, sizeof name, "202403%02d000000.dump", day);
    archived.push_back(name);
    backups.Write(name, "archived");
    SetMtime(Backup(name), Jst(2024, 3, day, 0, 0, 0));
  }
  settings.AutoDelete = true;
  {
    fakes::StdoutCapture out;
    backup::AutoDelete(settings);
    // Only the two oldest go, 15 − 13 = 2. Day 02 is printed before day 01, and each deletion is
    // announced on stdout.
    EXPECT_EQ(out.Text(), "Delete Dump file: " + Backup(archived[1]) +
                              "\nDelete Dump file: " + Backup(archived[0]) + "\n");
  }
  std::vector<std::string> expected = others;
  // Expected: every other name, plus the archives from day 03 on.
  expected.insert(expected.end(), archived.begin() + 2, archived.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(FileNames(backups.path()), expected);

  // Thirteen left: nothing more goes.
  backup::AutoDelete(settings);
  // With thirteen archives already, a second run deletes nothing.
  EXPECT_EQ(FileNames(backups.path()), expected);
}

// A backup path that does not exist must simply return; the test passes if the call returns.
TEST(AutoDelete, AMissingFolderPrunesNothing) {
  store::Settings s;
  s.Backuppath = "/nonexistent/dorvik-backups";
  backup::AutoDelete(s);
}

// How a pass went: returned to the loop and written to the history when a dump moved or
// the pass failed.
TEST_F(DumpsTest, EachPassReportsHowItWentAndJournalsMovesAndFailures) {
  using Kind = backup::SyncResult::Kind;
  std::vector<base::Json> entries;
  // The observer collects every history entry written while the cases run.
  history::SetObserver([&entries](const base::Json& e) { entries.push_back(e); });
  const struct {
    const char* name;
    std::function<void()> arrange;
    Kind kind;
    std::string reason_start;  // of the result and the entry
  } cases[] = {
      {"a dump moved", [&] { OfferDump("20240501093000", dump); }, Kind::kDone, ""},
      {"nothing newer",
       [&] {
         fakes::Download d = fakes::DumpAnswer("20240501093000", dump);
         d.status = 304;
         fakes::SetDownload(*host, "GET", fakes::kDumpDownloadPath, d);
       },
       Kind::kNothing, ""},
      {"a filename that is no stamp", [&] { OfferDump("20240501093000.dump", dump); },
       Kind::kFailed, "ParseInLocation: parsing time"},
      {"the upload fails",
       [&] {
         OfferDump("20240501093000", dump);
         facloud->Stop();
       },
       Kind::kFailed, "UploadDump: Post \""},
  };
  // The case that stops facloud comes last, because nothing restarts the server for later cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    entries.clear();
    c.arrange();
    const backup::SyncResult result = backup::DownloadDumpAndUpload(env);
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_TRUE(result.reason.starts_with(c.reason_start)) << result.reason;
    // A pass with nothing newer writes no history entry.
    if (c.kind == Kind::kNothing) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["kind"], "sync");
    EXPECT_EQ(entries[0]["path"], "cloud");
    EXPECT_EQ(entries[0]["outcome"], c.kind == Kind::kDone ? "ok" : "failed");
    // The entry's reason matches the result's, and it is empty for a done pass.
    EXPECT_EQ(entries[0].value("reason", ""), result.reason);
  }
  // Detaches the observer before entries goes out of scope, so later history writes cannot reach
  // it.
  history::SetObserver(nullptr);
  ExpectNoKeys();
}

TEST_F(OnPremisesTest, AFailedUploadIsAFailedSyncAndNoLocalDumpIsNothing) {
  std::vector<base::Json> entries;
  history::SetObserver([&entries](const base::Json& e) { entries.push_back(e); });
  // With no local dump the pass is kNothing. The single entry checked below proves that this call
  // wrote none.
  EXPECT_EQ(backup::UploadOnpreDump(env).kind, backup::SyncResult::Kind::kNothing);
  backups.Write("latest.dump.local", dump);
  facloud->Stop();
  const backup::SyncResult result = backup::UploadOnpreDump(env);
  history::SetObserver(nullptr);
  EXPECT_EQ(result.kind, backup::SyncResult::Kind::kFailed);
  ASSERT_EQ(entries.size(), 1u);
  // The on-premises path marks its entries "onpremises", unlike the cloud path's "cloud".
  EXPECT_EQ(entries[0]["path"], "onpremises");
  EXPECT_EQ(entries[0]["outcome"], "failed");
}

TEST_F(DumpsTest, LatestDumpAgeIsServedInWholeHoursAndMarkedStaleAfter26) {
  const struct {
    const char* name;
    std::optional<double> hours_old;
    base::Json age;
    bool stale;
  } cases[] = {
      {"none", std::nullopt, nullptr, false}, {"fresh", 0.5, 0, false},
      {"25.9 hours", 25.9, 25, false},        {"26.5 hours", 26.5, 26, true},
      {"three days", 72.0, 72, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a missing file is not an error, so each case starts without latest.dump.
    std::filesystem::remove(Backup("latest.dump"));
    if (c.hours_old) {
      backups.Write("latest.dump", "d");
      // The age in seconds is truncated, for example 25.9 × 3600 = 93240 seconds before the
      // fixture's now.
      SetMtime(Backup("latest.dump"),
               clock.Now() - std::chrono::seconds(static_cast<long long>(*c.hours_old * 3600)));
    }
    // std::get throws bad_variant_access if the handler answers with anything other than a
    // Response.
    auto answer = std::get<base::Response>(backup::GetLatestDump(env, base::Request{}));
    ASSERT_TRUE(answer.json);
    EXPECT_EQ((*answer.json)["age_hours"], c.age);
    EXPECT_EQ((*answer.json)["stale"], c.stale);
    EXPECT_EQ((*answer.json)["time"].is_null(), !c.hours_old.has_value());
    const auto age = backup::LatestDumpAgeHours(settings, clock.Now());
    // LatestDumpAgeHours is empty exactly when latest.dump is missing.
    EXPECT_EQ(age.has_value(), c.hours_old.has_value());
  }
}

}  // namespace
