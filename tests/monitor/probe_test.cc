/*
 * Tests the status probe. checkServer sends one server a GET /dorvik/status and turns the answer
 * into a status word and a list of serial numbers; CheckStatus runs the full probe over settings,
 * the container listing, the backup folder and three servers. It then saves status.json and
 * syskanri.json, publishes a status event and calls the observers. ProbeTest joins a store fixture
 * with three fake servers and a shell-script podman written into the fixture folder, and
 * BackupListTest checks the backup listing alone. Further tests cover probes that overlap under
 * translock, missing or unreadable settings, failed saves and a hung listing being killed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/fault.h"
#include "base/files.h"
#include "base/json.h"
#include "events/events.h"
#include "history/history.h"
#include "kestrum/fake_kestrum.h"
#include "kestrum/stdout_capture.h"
#include "kestrum/test_certs.h"
#include "kestrum/three_servers.h"
#include "monitor/monitor.h"
#include "store/paths.h"
#include "support/testing.h"
#include "support/time_scale.h"

namespace {

using namespace std::chrono_literals;
using fakes::Answer;
using fakes::FakeKestrum;
using fakes::StdoutCapture;
using fakes::TestCerts;
using testing_support::StoreFixture;
using testing_support::TempDir;
using testing_support::WaitFor;

// Two entries, so a 200 answer with this body lists two serial numbers; kListB below has one, so
// the tests can tell the lists apart.
constexpr const char* kListA =
    R"([{"kanricd":"1001","kanritbl":"patient"},{"kanricd":"77","kanritbl":"voucher"}])";
constexpr const char* kListB = R"([{"kanricd":"5","kanritbl":"patient"}])";
// The probe limit in this build (a sanitizer build needs longer for a TLS connection), and
// an answer delay past it.
constexpr auto kProbeLimit = testing_support::Scaled(monitor::kServerProbeLimit);
// One second past the scaled limit, so a server delayed by this much misses the limit.
constexpr auto kTooSlow = kProbeLimit + 1s;

// Sets a file's modification time to `seconds` after a fixed instant.
void SetMtime(const std::string& path, long seconds, bool follow = true) {
  // Sets both access and modification time. With seconds = 20 the file is stamped 1'700'000'020,
  // and the expected display strings are built from that value. With follow false a symlink itself
  // is stamped and not its target.
  timespec times[2] = {{1'700'000'000 + seconds, 0}, {1'700'000'000 + seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0)
      << path;
}

// The default podman script prints a header and one container line with the image, so checkVM says
// "ok", and the default settings are saved so that probes run in full. Subscribing at construction
// lets StatusEvents see every event published during the test.
class ProbeTest : public ::testing::Test, public StoreFixture, public fakes::ThreeServers {
 protected:
  TempDir backups;
  std::shared_ptr<events::Subscriber> events_ = events::Subscribe();

  ProbeTest() {
    // Set to the scaled limit so that kTooSlow is really past it in this build.
    env.programs.server_probe_limit = kProbeLimit;
    Podman("echo 'CONTAINER ID  IMAGE'; echo 'f00d  localhost/dorvik-kestrum:latest'");
    Save(Defaults());
  }
  ~ProbeTest() override { events::Unsubscribe(events_); }

  // Writes a /bin/sh script with the given body, makes it executable and points
  // env.programs.podman at it, so each test picks the listing output and exit code.
  void Podman(const std::string& script) {
    dir.Write("podman", "#!/bin/sh\n" + script + "\n");
    ::chmod(dir.Join("podman").c_str(), 0755);
    env.programs.podman = dir.Join("podman");
  }

  store::Settings Defaults() const { return Settings(backups.path()); }
  void Save(const store::Settings& s) { dir.Write("settings.json", fakes::SettingsFile(s)); }
  // Drains the subscriber, waiting 1ms for each payload, and stops at the first wait that brings
  // no payload. Only payloads starting with {"status": are kept, and calling it before an action
  // discards earlier events.
  std::vector<std::string> StatusEvents() {
    std::vector<std::string> out;
    std::string p;
    while (events_->Wait(1ms, p) == events::Subscriber::Next::kPayload) {
      if (p.starts_with("{\"status\":")) out.push_back(p);
    }
    return out;
  }
  // Uses the fixture clock in the local zone, the same time source the probe stamps with, so
  // stored times can be compared with ==.
  base::Time Now() { return base::InLocalZone(clock.Now()); }
};

// The word depends only on status and timing: any 200 is "ok", even with an object or no JSON. The
// list is read from an array body whatever the status, so a 500 carrying kListB gives "err" with
// one entry. An entry with a numeric kanricd still counts. Only the slow case prints, and it
// prints the failed GET line.
TEST_F(ProbeTest, StatusWordsOfOneServer) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::chrono::milliseconds delay;
    const char* word;
    std::size_t listed;
  };
  const Case cases[] = {
      {"200 with numbers", 200, kListA, 0ms, "ok", 2},
      {"401", 401, "[]", 0ms, "err", 0},
      {"500 with numbers: the list goes with the word", 500, kListB, 0ms, "err", 1},
      {"200 with an object", 200, R"({"kanricd":"1"})", 0ms, "ok", 0},
      {"200 with no JSON", 200, "<html>busy</html>", 0ms, "ok", 0},
      {"200 with a wrong kind inside", 200, R"([{"kanricd":5,"kanritbl":"t"}])", 0ms, "ok", 1},
      {"slower than the limit", 200, kListA, kTooSlow, "err", 0},
  };
  for (const auto& c : cases) {
    host->SetStatus(c.status, c.body, c.delay);
    // The capture is made before the call so that everything checkServer prints lands in it.
    StdoutCapture out;
    monitor::ServerCheck got = monitor::checkServer(env, Defaults().Host, Defaults());
    EXPECT_EQ(got.word, c.word) << c.name;
    EXPECT_EQ(got.list.size(), c.listed) << c.name;
    if (c.delay > 0ms) {
      EXPECT_TRUE(
          out.Text().starts_with("client.Do Get \"" + Defaults().Host + "/dorvik/status\": "))
          << out.Text();
    } else {
      EXPECT_EQ(out.Text(), "") << c.name;
    }
  }
  // Compares the full parsed list, so both the contents and the order of kListA are checked.
  host->SetStatus(200, kListA);
  EXPECT_EQ(monitor::checkServer(env, Defaults().Host, Defaults()).list,
            (std::vector<store::Syskanri>{{"1001", "patient"}, {"77", "voucher"}}));
}

// A client that cannot be built (empty host, no authority, a chain certificate) gives "certerr",
// prints "setupClient error" and logs one line. A request that cannot be made or sent gives "err"
// with its own printed line and no log. An authority file without certificates builds a client but
// fails the GET, so it is "err" and not "certerr".
TEST_F(ProbeTest, AddressesAndClientsThatCannotBeMade) {
  struct Case {
    const char* name;
    std::function<void(store::Settings&)> change;
    const char* word;
    const char* out;
    const char* log;
  };
  const TestCerts& c = certs;
  const Case cases[] = {
      {"empty address", [](store::Settings& s) { s.Host = ""; }, "certerr", "setupClient error\n",
       "host is empty: "},
      {"no authority", [](store::Settings& s) { s.SelfCa = ""; }, "certerr", "setupClient error\n",
       "ioutil.ReadFile ca:"},
      {"chain certificate", [&c](store::Settings& s) { s.SelfCert = c.chain_p12; }, "certerr",
       "setupClient error\n", "pkcs12.Decode:"},
      {"address does not parse", [](store::Settings& s) { s.Host = "https://bad host"; }, "err",
       "url.JoinPat error\n", ""},
      {"mode breaks the request", [](store::Settings& s) { s.Dorvikmode = "normal\r\nX: 1"; },
       "err", "http.NewRequest error\n", ""},
      {"authority without certificates", [&c](store::Settings& s) { s.SelfCa = c.no_cert_pem; },
       "err", "client.Do Get", ""},
      {"nobody listening", [](store::Settings& s) { s.Host = "http://127.0.0.1:1"; }, "err",
       "client.Do Get \"http://127.0.0.1:1/dorvik/status\": ", ""},
  };
  for (const auto& k : cases) {
    store::Settings s = Defaults();
    k.change(s);
    testing_support::LogCapture capture;
    StdoutCapture out;
    auto got = monitor::checkServer(env, s.Host, s);
    EXPECT_EQ(got.word, k.word) << k.name;
    EXPECT_TRUE(got.list.empty());
    // Only the start is compared, since the tail of the printed line holds the system's own error
    // text.
    EXPECT_TRUE(out.Text().starts_with(k.out)) << k.name << ": " << out.Text();
    if (*k.log) {
      ASSERT_EQ(capture.Messages().size(), 1u) << k.name;
      EXPECT_TRUE(capture.Messages()[0].starts_with(k.log)) << capture.Messages()[0];
    } else {
      EXPECT_TRUE(capture.Messages().empty()) << k.name;
    }
  }
  EXPECT_EQ(host->Requests().size(), 0u);  // the TLS failure ends before any request
}

// The mode holds &, /, .. and %41, and the query must carry it byte for byte, so it is sent
// unescaped. Each server gets its own account and client certificate: the production host gets the
// clinic account and its self certificate, the cloud one gets "dorvik" with the API key and its
// cloud certificate, and the local one gets the clinic account with no client certificate.
TEST_F(ProbeTest, RequestsCarryTheModeUnescapedTheAccountAndTheRightCertificate) {
  store::Settings s = Defaults();
  s.Dorvikmode = "recovery&x=1/../%41";
  for (const std::string& server : {s.Host, s.FACloud, s.FALocal}) {
    EXPECT_EQ(monitor::checkServer(env, server, s).word, "ok") << server;
  }
  const std::tuple<FakeKestrum*, const char*, const char*, const char*> want[] = {
      {host.get(), "clinic-user", "clinic-pass", "dorvik-self"},
      {facloud.get(), "dorvik", "cloud-apikey", "dorvik-cloud"},
      {falocal.get(), "clinic-user", "clinic-pass", ""},
  };
  for (const auto& [fake, user, pass, cn] : want) {
    auto got = fake->RequestsTo("/dorvik/status");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].query, "dorvikmode=recovery&x=1/../%41");
    EXPECT_EQ(got[0].user, user);
    EXPECT_EQ(got[0].pass, pass);
    EXPECT_EQ(got[0].client_cn, cn);
  }
}

TEST_F(ProbeTest, FullProbeFillsSavesAndPublishesTheRecord) {
  dir.Write("status.json",
            R"({"vm_status":"err","server_status":"err","progress_message":"作業中",)"
            R"("backup_files":["old.dump"],"last_facloud_syskanris":"2020-01-02T03:04:05+09:00"})");
  store::Settings s = Defaults();
  s.Dorvikmode = "";  // settings.json without a mode: "normal" is sent
  Save(s);
  host->SetStatus(200, kListA);
  facloud->SetStatus(401, "[]");
  falocal->SetStatus(200, "not json");
  backups.Write("20240101000000.dump", "x");
  backups.Write("latest.dump", "y");
  SetMtime(backups.Join("20240101000000.dump"), 10);
  SetMtime(backups.Join("latest.dump"), 20);
  StatusEvents();

  store::Status got = monitor::CheckStatus(env);
  EXPECT_EQ(got.ServerStatus, "ok");
  EXPECT_EQ(got.FACloudStatus, "err");
  EXPECT_EQ(got.FALocalStatus, "ok");
  EXPECT_EQ(got.VMStatus, "ok");
  EXPECT_EQ(got.BackupdirExists, "ok");
  EXPECT_EQ(got.BackupFiles,
            (std::vector<std::string>{
                "latest.dump (最新 " +
                    base::FormatDisplay(base::SysTime(std::chrono::seconds(1'700'000'020))) + ")",
                "20240101000000.dump"}));
  EXPECT_EQ(got.ProgressMessage, "作業中");
  EXPECT_EQ(got.Latest.ServerSyskanris.size(), 2u);
  // The production host answered a non-empty list, so its time is this probe's.
  EXPECT_EQ(got.Latest.LastServerSyskanris, Now());
  EXPECT_TRUE(got.Latest.FACloudSyskanris.empty());
  // The cloud answered an empty list, so its time is carried over from the old status.json.
  EXPECT_EQ(base::FormatRFC3339(got.Latest.LastFACloudSyskanris), "2020-01-02T03:04:05+09:00");
  // The local server gave no list, and no time was stored for it, so the time stays unset.
  EXPECT_FALSE(got.Latest.LastFALocalSyskanris.set);

  std::string json = base::WriteJson(store::ToJson(got));
  // The saved file is the record's JSON with a trailing newline, and the event wraps the same JSON
  // as {"status":...} followed by a blank line.
  EXPECT_EQ(dir.Read("status.json"), json + "\n");
  EXPECT_EQ(StatusEvents(), (std::vector<std::string>{"{\"status\":" + json + "}\n\n"}));
  base::Json latest = base::Json::object();
  store::AppendJson(got.Latest, latest);
  EXPECT_EQ(dir.Read("syskanri.json"), base::WriteJson(latest) + "\n");
  EXPECT_EQ(host->RequestsTo("/dorvik/status").at(0).query, "dorvikmode=normal");
  // The checking counter is back to zero once the probe has ended.
  EXPECT_EQ(env.activity.checking.load(), 0);

  // GET /status answers the same record, with or without "reload".
  for (const char* query : {"", "true", "false"}) {
    base::Request req;
    req.method = "GET";
    req.path = "/status";
    if (*query) req.query.emplace("reload", query);
    auto answer = monitor::GetStatus(env, req);
    ASSERT_TRUE(std::holds_alternative<base::Response>(answer));
    const auto& r = std::get<base::Response>(answer);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(base::WriteJson(*r.json), json);
  }
}

// Only status changes are journaled, as server, from and to. The first probe has no stored record
// to compare with, so it journals nothing, and the second 503 repeats "err" and adds nothing. The
// last probe brings two changes at once. The probe observer runs on all four full probes, after
// status.json is saved.
TEST_F(ProbeTest, StatusChangesAreJournaledAndEveryFullProbeIsObserved) {
  std::vector<std::string> changes;
  history::SetObserver([&changes](const base::Json& e) {
    changes.push_back(e["server"].get<std::string>() + " " + e["from"].get<std::string>() + ">" +
                      e["to"].get<std::string>());
  });
  int observed = 0;
  std::string observed_host;
  monitor::SetProbeObserver([&](const store::Status& status, const store::Settings& settings) {
    ++observed;
    observed_host = settings.Host;
    EXPECT_EQ(status, store::readStatus(env).value) << "observed after the record was saved";
  });
  host->SetStatus(200, "[]");
  facloud->SetStatus(200, "[]");
  falocal->SetStatus(200, "[]");
  monitor::CheckStatus(env);
  EXPECT_TRUE(changes.empty()) << "no stored record yet: nothing changed";
  host->SetStatus(503, "[]");
  monitor::CheckStatus(env);
  monitor::CheckStatus(env);
  host->SetStatus(200, "[]");
  falocal->Stop();
  monitor::CheckStatus(env);
  // Cleared before the checks, since both lambdas capture locals of this test.
  history::SetObserver(nullptr);
  monitor::SetProbeObserver(nullptr);
  EXPECT_EQ(changes,
            (std::vector<std::string>{"production ok>err", "production err>ok", "falocal ok>err"}));
  EXPECT_EQ(observed, 4);
  EXPECT_EQ(observed_host, Defaults().Host);
}

// A missing path and an empty path are "err", but a regular file counts as "ok"; no case lists any
// backup files.
TEST_F(ProbeTest, BackupFolderStates) {
  store::Settings s = Defaults();
  backups.Write("plain-file", "x");
  const std::tuple<const char*, std::string, const char*> cases[] = {
      {"missing", backups.Join("nope"), "err"},
      {"empty path", "", "err"},
      {"a regular file", backups.Join("plain-file"), "ok"},
  };
  for (const auto& [name, path, word] : cases) {
    s.Backuppath = path;
    Save(s);
    store::Status got = monitor::CheckStatus(env);
    EXPECT_EQ(got.BackupdirExists, word) << name;
    EXPECT_TRUE(got.BackupFiles.empty()) << name;
  }
}

// Each list is replaced only by a non-empty answer, and its time moves with it. On the first probe
// the stale local list in status.json is not taken; the stored local time is the zero time
// "0001-01-01T00:00:00Z". After 90s a 503 with an empty body keeps the first list and time, while
// a 401 carrying kListB is taken and stamped with the second time.
TEST_F(ProbeTest, SerialNumbersKeepTheLastNonEmptyListAndItsTime) {
  dir.Write("status.json", R"({"last_facloud_syskanris":"2020-01-02T03:04:05+09:00",)"
                           R"("falocal_syskanris":[{"kanricd":"stale"}]})");
  host->SetStatus(200, kListA);
  // First probe without syskanri.json: fresh lists, times from status.json for the others.
  const base::Time first = Now();
  monitor::CheckStatus(env);
  base::Json saved = base::Json::parse(dir.Read("syskanri.json"));
  EXPECT_EQ(saved["server_syskanris"].size(), 2u);
  EXPECT_EQ(saved["last_server_syskanris"], base::FormatRFC3339(first));
  EXPECT_EQ(saved["facloud_syskanris"], base::Json::array());
  EXPECT_EQ(saved["last_facloud_syskanris"], "2020-01-02T03:04:05+09:00");
  EXPECT_EQ(saved["falocal_syskanris"], base::Json::array());
  EXPECT_EQ(saved["last_falocal_syskanris"], "0001-01-01T00:00:00Z");

  // Later: production answers nothing and is down; cloud FA answers numbers with 401.
  clock.Sleep(90s);
  const base::Time second = Now();
  ASSERT_NE(first, second);
  host->SetStatus(503, "[]");
  facloud->SetStatus(401, kListB);
  store::Status got = monitor::CheckStatus(env);
  EXPECT_EQ(got.Latest.ServerSyskanris.size(), 2u);
  EXPECT_EQ(got.Latest.LastServerSyskanris, first);
  EXPECT_EQ(got.Latest.FACloudSyskanris, (std::vector<store::Syskanri>{{"5", "patient"}}));
  EXPECT_EQ(got.Latest.LastFACloudSyskanris, second);
  host->Stop();  // no answer at all keeps the numbers too
  got = monitor::CheckStatus(env);
  EXPECT_EQ(got.ServerStatus, "err");
  EXPECT_EQ(got.Latest.ServerSyskanris.size(), 2u);
  EXPECT_EQ(got.Latest.LastServerSyskanris, first);

  // A shorter non-empty list replaces a longer one.
  falocal->SetStatus(200, kListB);
  // The one-entry kListB replaces the earlier local list even though it is shorter.
  got = monitor::CheckStatus(env);
  EXPECT_EQ(got.Latest.FALocalSyskanris.size(), 1u);

  // syskanri.json unreadable: the probe's own record is the base again.
  dir.Write("syskanri.json", "{broken");
  // With syskanri.json unreadable, the merge starts from this probe's results, so the production
  // list from earlier probes is gone.
  got = monitor::CheckStatus(env);
  EXPECT_TRUE(got.Latest.ServerSyskanris.empty());  // the earlier production list is lost
  EXPECT_EQ(got.Latest.FALocalSyskanris.size(), 1u);
}

// Renames onto syskanri.json fail with ENOSPC. The new list still reaches the returned record, the
// file keeps its old bytes, and the log names the rename and the disk-full error.
TEST_F(ProbeTest, SyskanriSaveFailuresAreLoggedAndTheOldFileSurvives) {
  host->SetStatus(200, kListA);
  monitor::CheckStatus(env);
  const std::string before = dir.Read("syskanri.json");
  host->SetStatus(200, kListB);
  files.FailRenames([](const std::string& from, const std::string&) {
    return from.find("syskanri.json") != std::string::npos ? ENOSPC : 0;  // disk full
  });
  store::Status got = monitor::CheckStatus(env);
  files.FailRenames(nullptr);
  EXPECT_EQ(got.Latest.ServerSyskanris.size(), 1u);  // the result still reaches the record
  EXPECT_EQ(dir.Read("syskanri.json"), before);      // replaced whole or not at all
  EXPECT_TRUE(log.Contains("json.NewEncoder Encode error: rename ")) << log.Text();
  EXPECT_TRUE(log.Contains("syskanri.json: no space left on device")) << log.Text();

  // A folder that cannot take the file.
  TempDir other;
  // An Env whose folder does not exist: updateLatestSyskanri still returns the fresh lists and
  // logs the failed open.
  base::Env elsewhere(clock, files, {other.Join("missing"), ""});
  store::LatestSyskanri fresh;
  fresh.ServerSyskanris = {{"9", "t"}};
  store::LatestSyskanri result = monitor::updateLatestSyskanri(elsewhere, fresh);
  EXPECT_EQ(result.ServerSyskanris, fresh.ServerSyskanris);
  EXPECT_TRUE(log.Contains("syskanri.json save error: open " + other.Join("missing")));
}

// The barrier holds every handler until all three requests have arrived, for up to four probe
// limits. Probed one after another, the first server would wait alone past the limit and be "err",
// so three "ok" words show that the requests overlap. The second half runs the mixed case twice
// from the same starting files and compares the records and the saved bytes.
TEST_F(ProbeTest, ServerProbesRunTogetherYetGiveTheSequentialRecord) {
  // Each server answers only once all three requests are in: one probe after another would
  // run out of time on the first.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  auto barrier = [&](const char* body) {
    return [&, body](const httplib::Request&, const fakes::Recorded&, httplib::Response& res) {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      cv.wait_for(lock, kProbeLimit * 4, [&] { return arrived >= 3; });
      res.set_content(body, "application/json");
    };
  };
  host->SetHandler("GET", "/dorvik/status", barrier(kListA));
  facloud->SetHandler("GET", "/dorvik/status", barrier(kListB));
  falocal->SetHandler("GET", "/dorvik/status", barrier("[]"));
  store::Status together = monitor::CheckStatus(env);
  EXPECT_EQ(together.ServerStatus, "ok");
  EXPECT_EQ(together.FACloudStatus, "ok");
  EXPECT_EQ(together.FALocalStatus, "ok");

  // Mixed outcomes: the concurrent record and syskanri.json equal the sequential ones.
  host->SetStatus(200, kListA);
  facloud->SetStatus(200, kListB, kTooSlow);
  store::Settings s = Defaults();
  // With no local address the local server's word is "certerr", as the last check shows.
  s.FALocal = "";
  Save(s);
  backups.Write("a.dump", "1");
  dir.Write("status.json",
            R"({"progress_message":"p","last_falocal_syskanris":"2021-01-01T00:00:00Z"})");
  // Removed before each run so both orders merge from the same base.
  std::remove(dir.Join("syskanri.json").c_str());
  store::Status sequential = monitor::CheckStatusWith(env, monitor::ProbeOrder::kSequential);
  const std::string seq_status = dir.Read("status.json"), seq_sys = dir.Read("syskanri.json");

  dir.Write("status.json",
            R"({"progress_message":"p","last_falocal_syskanris":"2021-01-01T00:00:00Z"})");
  std::remove(dir.Join("syskanri.json").c_str());
  store::Status concurrent = monitor::CheckStatusWith(env, monitor::ProbeOrder::kConcurrent);
  EXPECT_EQ(concurrent, sequential);
  EXPECT_EQ(dir.Read("status.json"), seq_status);
  EXPECT_EQ(dir.Read("syskanri.json"), seq_sys);
  EXPECT_EQ(concurrent.FACloudStatus, "err");
  EXPECT_EQ(concurrent.FALocalStatus, "certerr");
}

// The first probe blocks in the host handler while holding translock, for up to 5s. A second
// CheckStatus then returns the stored record at once, with no write, no event and no new request.
// Releasing the handler lets the first probe finish and publish its one event.
TEST_F(ProbeTest, AProbeAskedForWhileAnotherRunsAnswersFromTheStoredRecord) {
  const std::string stored = R"({"server_status":"stored","progress_message":"p"})";
  dir.Write("status.json", stored);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  host->SetHandler("GET", "/dorvik/status",
                   [&](const httplib::Request&, const fakes::Recorded&, httplib::Response& res) {
                     std::unique_lock lock(mu);
                     cv.wait_for(lock, 5s, [&] { return release; });
                     res.set_content("[]", "application/json");
                   });
  std::atomic<bool> first_done{false};
  std::thread first([&] {
    monitor::CheckStatus(env);
    first_done = true;
  });
  // One recorded request shows the first probe is inside its server check and so holds translock.
  ASSERT_TRUE(WaitFor([&] { return host->CountTo("/dorvik/status") == 1; }));
  StatusEvents();

  // The running probe holds translock; this one neither waits for it nor writes anything.
  store::Status fast = monitor::CheckStatus(env);
  EXPECT_FALSE(first_done.load());
  EXPECT_EQ(fast.ServerStatus, "stored");
  EXPECT_EQ(dir.Read("status.json"), stored);
  EXPECT_TRUE(StatusEvents().empty());
  EXPECT_EQ(host->CountTo("/dorvik/status"), 1u);

  // An unreadable record on the fast path: logged, empty record.
  dir.Write("status.json", "{broken");
  // An unreadable stored record gives the empty Status and a log line instead of a fault.
  EXPECT_EQ(monitor::CheckStatus(env), store::Status{});
  EXPECT_TRUE(log.Contains("readStatus read error"));

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_EQ(StatusEvents().size(), 1u);  // the running probe's record follows as an event
  EXPECT_EQ(env.activity.checking.load(), 0);
}

// Truncated settings JSON makes CheckStatus throw base::Fault. Afterwards the checking counter is
// zero, translock can be taken, and no status.json was written.
TEST_F(ProbeTest, UnreadableSettingsEndTheProbeAndReleaseEverything) {
  dir.Write("settings.json", "{\"host\":");
  EXPECT_THROW(monitor::CheckStatus(env), base::Fault);
  EXPECT_EQ(env.activity.checking.load(), 0);
  ASSERT_TRUE(store::translock().try_lock());
  store::translock().unlock();
  EXPECT_FALSE(dir.Exists("status.json"));
}

TEST_F(ProbeTest, WithoutSettingsTheProbeGivesTheStoredRecordAndLogsOnce) {
  // Reading settings that exist resets the once-only log, so the first absence below logs again.
  ASSERT_FALSE(store::WaitingForSettings(env));  // settings exist: the next absence logs again
  std::remove(dir.Join("settings.json").c_str());
  const std::string waiting =
      "no settings.json yet: probes and hourly passes wait until the settings are saved";

  // A fresh installation: no status.json either.
  EXPECT_EQ(monitor::CheckStatus(env), store::Status{});
  EXPECT_FALSE(dir.Exists("status.json"));

  dir.Write("status.json",
            R"({"server_status":"ok","backup_files":["a.dump"],"progress_message":""})"
            "\n");
  // Three probes without settings each return the stored record but log the wait only once. None
  // of them publishes an event, contacts a server or writes syskanri.json.
  for (int i = 0; i < 3; ++i) {
    store::Status got = monitor::CheckStatus(env);
    EXPECT_EQ(got.ServerStatus, "ok");
    EXPECT_EQ(got.BackupFiles, std::vector<std::string>{"a.dump"});
  }
  EXPECT_EQ(log.Messages(), std::vector<std::string>{waiting});
  EXPECT_TRUE(StatusEvents().empty());
  EXPECT_EQ(host->Requests().size() + facloud->Requests().size() + falocal->Requests().size(), 0u);
  EXPECT_FALSE(dir.Exists("syskanri.json"));

  // The first save brings the full probe back; a later absence is logged once more.
  Save(Defaults());
  // "ok" comes from the default podman script and shows the full probe ran again.
  EXPECT_EQ(monitor::CheckStatus(env).VMStatus, "ok");
  EXPECT_EQ(StatusEvents().size(), 1u);
  std::remove(dir.Join("settings.json").c_str());
  monitor::CheckStatus(env);
  monitor::CheckStatus(env);
  auto messages = log.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), waiting), 2);
}

// Make stamps the files 0, 1, 2, ... seconds after the fixed instant, so a file's position in
// names sets its age.
class BackupListTest : public ::testing::Test {
 protected:
  TempDir backups;
  std::vector<std::string> List() {
    store::Settings s;
    s.Backuppath = backups.path();
    return monitor::checkBackupFiles(s);
  }
  // Files in order, oldest first.
  void Make(const std::vector<std::string>& names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      backups.Write(names[i], "x");
      SetMtime(backups.Join(names[i]), long(i));
    }
  }
};

// Twelve dumps with mtimes 0 to 11 give the eleven newest: got[0] is names[11], got[10] is
// names[1], and names[0] is dropped.
TEST_F(BackupListTest, NewestFirstAtMostElevenDumps) {
  std::vector<std::string> names;
  for (int i = 10; i < 22; ++i) names.push_back("202401010000" + std::to_string(i) + ".dump");
  Make(names);
  auto got = List();
  ASSERT_EQ(got.size(), 11u);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(got[std::size_t(i)], names[std::size_t(11 - i)]);
}

// The eleven-entry cut is taken over all entries before the dump filter: the ten notes and
// old-1.dump are the eleven newest, so old-2.dump falls outside.
TEST_F(BackupListTest, EveryEntryCountsTowardsThePosition) {
  // Oldest first: two dumps, then ten newer entries that are not dumps.
  std::vector<std::string> names = {"old-2.dump", "old-1.dump"};
  for (int i = 0; i < 10; ++i) names.push_back("note" + std::to_string(i) + ".txt");
  Make(names);
  EXPECT_EQ(List(), (std::vector<std::string>{"old-1.dump"}));
}

// Only names ending exactly in ".dump" are kept, case-sensitively, and that includes ".dump"
// itself and a folder. latest.dump has index 7, so its stamp is 1'700'000'007. The rest follow
// newest first, and the folder at -5 comes last. A missing file has an empty stamp.
TEST_F(BackupListTest, OnlyNamesEndingInDotDumpAndTheLatestEntry) {
  Make({"latest.dump.local", "latest.dump.tmp", "X.DUMP", "dump", "a.dumpx", ".dump",
        "20240101000000.dump", "latest.dump"});
  std::filesystem::create_directory(backups.Join("folder.dump"));
  SetMtime(backups.Join("folder.dump"), -5);
  const std::string stamp = base::FormatDisplay(base::SysTime(std::chrono::seconds(1'700'000'007)));
  EXPECT_EQ(List(), (std::vector<std::string>{"latest.dump (最新 " + stamp + ")",
                                              "20240101000000.dump", ".dump", "folder.dump"}));
  EXPECT_EQ(monitor::FileStampFormat(backups.Join("latest.dump"), base::FormatDisplay), stamp);
  EXPECT_EQ(monitor::FileStampFormat(backups.Join("nope"), base::FormatDisplay), "");
}

// A dangling symlink still counts as an entry, and its unreadable time leaves the stamp empty.
TEST_F(BackupListTest, ALatestDumpWhoseTimeCannotBeReadIsStillListed) {
  ASSERT_EQ(::symlink(backups.Join("gone").c_str(), backups.Join("latest.dump").c_str()), 0);
  EXPECT_EQ(List(), (std::vector<std::string>{"latest.dump (最新 )"}));
}

TEST_F(BackupListTest, MissingFolderListsNothing) {
  store::Settings s;
  s.Backuppath = backups.Join("missing");
  EXPECT_TRUE(monitor::checkBackupFiles(s).empty());
}

// checkVM runs `podman ps` with that one argument and looks for the image name in what it prints,
// on stdout or stderr. The leading-space cases fix exactly which placements count. Output that
// matches but exits with 3 is "err", and a podman that cannot be run is "err" without logging.
TEST_F(ProbeTest, ContainerListing) {
  const std::pair<const char*, const char*> cases[] = {
      {"echo 'CONTAINER ID  IMAGE'; echo 'ab  localhost/dorvik-kestrum:latest'", "ok"},
      {"printf '  dorvik-kestrum:latest'", "ok"},
      {"printf ' dorvik-kestrum:latest'", "err"},
      {"printf 'dorvik-kestrum:latest'", "err"},
      {"printf 'dorvik-kestrum:latest dorvik-kestrum:latest'", "ok"},
      {"echo 'xx dorvik-kestrum:latest' >&2", "ok"},
      {"echo 'xx dorvik-kestrum:latest'; exit 3", "err"},
      {"echo 'xx other:latest'", "err"},
      {"[ \"$1\" = ps ] && [ $# -eq 1 ] && echo 'xx dorvik-kestrum:latest'", "ok"},
  };
  for (const auto& [script, word] : cases) {
    Podman(script);
    EXPECT_EQ(monitor::checkVM(env), word) << script;
  }
  env.programs.podman = dir.Join("no-such-podman");
  EXPECT_EQ(monitor::checkVM(env), "err");
  EXPECT_TRUE(log.Messages().empty());
}

// The listing sleeps with a helper in its process group, and other podman calls print "false",
// which gives PodmanMode "native". After 300ms the listing is killed, so translock is freed well
// before the 30s sleep ends, and the helper must end too.
TEST_F(ProbeTest, AHungListingIsKilledAtItsLimitSoTranslockIsHeldOnlySoLong) {
  // Only the listing hangs (with a helper in its group); the question how podman runs answers.
  Podman("if [ \"$1\" = ps ]; then sleep 30 & echo $! > '" + dir.Join("helper.pid") +
         "'; wait; fi; echo false");
  env.programs.listing_limit = std::chrono::milliseconds(300);
  const auto t0 = std::chrono::steady_clock::now();
  auto probe = std::async(std::launch::async, [this] { return monitor::CheckStatus(env); });
  // A settings save meanwhile waits for translock, but only until the listing is killed.
  ASSERT_TRUE(WaitFor([this] { return env.activity.checking.load() == 1; }));
  { std::lock_guard lock(store::translock()); }
  const store::Status got = probe.get();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(got.VMStatus, "err");
  EXPECT_EQ(got.PodmanMode, "native");
  EXPECT_TRUE(log.Contains("checkVM: podman ps killed after 0.3s"));
  const int helper = std::atoi(dir.Read("helper.pid").c_str());
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(WaitFor([&] {
    std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
    std::string pid, comm, state;
    // An unreadable stat file means the helper is gone, and state "Z" means it is dead but not yet
    // reaped; both count as ended.
    return !(stat >> pid >> comm >> state) || state == "Z";
  }));
}

}  // namespace
