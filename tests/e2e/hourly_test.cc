// The real binary's first hourly pass, 25 seconds after start, against two fake_kestrum
// processes: the cloud production server with its console, and the cloud first-aid server
// with its console. End to end: probe, dump download, upload, rotation, pruning, self-update.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "e2e/process.h"
#include "kestrum/fake_kestrum.h"
#include "kestrum/test_certs.h"

// Passed to posix_spawn so the fake runs with the test's own environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;
using testing_support::WaitFor;

// Both keys appear in the expected query strings below, and at the end neither may appear in
// console.log or stdout.
constexpr const char* kApikey = "e2e-apikey-3b1f8c";
constexpr const char* kBackupkey = "e2e-backupkey-9d2c41";

// A fake_kestrum process, stopped with SIGTERM when the object goes.
class FakeProcess {
 public:
  explicit FakeProcess(std::vector<std::string> args) {
    args.insert(args.begin(), FAKE_KESTRUM_BINARY);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay alive until the spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // O_CLOEXEC keeps both ends out of the child except the dup2'ed stdout. Once the parent closes
    // out[1], a read of 0 means the child closed its stdout or exited.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string got;
    auto end = std::chrono::steady_clock::now() + 20s;
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{out[0], POLLIN, 0};
      // Waits 20 ms at a time, so the 20 s deadline is checked between waits.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, std::size_t(n));
    }
    ::close(out[0]);
    const std::string prefix = "listening https://127.0.0.1:";
    if (got.starts_with(prefix)) port_ = std::stoi(got.substr(prefix.size()));
  }
  // SIGTERM, then waitpid reaps the fake; with pid_ at -1 (no spawn) nothing is signalled.
  ~FakeProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Reads a file written by a fake's --record option, one JSON object per line. A missing file gives
// an empty vector.
std::vector<base::Json> Records(const std::string& path) {
  std::vector<base::Json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(base::Json::parse(line));
  return out;
}

// Sets both the access and modification times to the given epoch seconds. An ASSERT inside a void
// helper returns only from the helper.
void SetMtime(const std::string& path, long long epoch) {
  timespec times[2] = {{epoch, 0}, {epoch, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::size_t Position(const std::string& text, const std::string& needle) {
  return text.find(needle);
}

TEST(HourlyPass, FirstPassDownloadsUploadsRotatesPrunesAndUpdates) {
  TempDir dir;
  const std::string certs = dir.Join("certs"), backups = dir.Join("backup");
  std::filesystem::create_directories(backups);

  // 8 MiB of dump, and the folder as an earlier pass left it: latest.dump of 1 May 2024
  // 08:00 UTC+9 and 13 archived dumps, one per earlier day.
  std::string dump(8 * 1024 * 1024, '\0');
  // Deterministic content, so the MD5 expected for the upload is computed from these same bytes.
  for (std::size_t i = 0; i < dump.size(); ++i) dump[i] = char(i * 7 + (i >> 12));
  dir.Write("source.dump", dump);
  // Holds other bytes than the served dump, so the later comparison shows that latest.dump was
  // replaced.
  dir.Write("backup/latest.dump", "the older dump");
  SetMtime(backups + "/latest.dump", 1714518000);  // 2024-05-01 08:00:00 +09:00
  for (int day = 1; day <= 13; ++day) {
    char name[32];
    // Names of the form YYYYMMDDhhmmss.dump are 19 characters long, which is what the archive
    // filter further down matches.
    std::snprintf(name, sizeof name, "202404%02d080000.dump", day);
    dir.Write(std::string("backup/") + name, "archived");
    // Each mtime is one day later than the previous one, so the day-1 file is the oldest one, the
    // file pruning should delete.
    SetMtime(backups + "/" + name, 1711929600 + day * 86400);
  }

  // The production fake serves source.dump with the stamp 20240501093000, which later comes back
  // as latest.dump's mtime read in UTC+9.
  FakeProcess production({"--tls", certs, "--record", dir.Join("production.jsonl"), "--dump",
                          dir.Join("source.dump"), "--dump-stamp", "20240501093000"});
  ASSERT_GT(production.port(), 0);
  // The first-aid fake records uploads and offers the fake_kestrum binary itself as the update, so
  // after the pass the installed executable must equal that file.
  FakeProcess firstaid(
      {"--tls", certs, "--record", dir.Join("firstaid.jsonl"), "--update", FAKE_KESTRUM_BINARY});
  ASSERT_GT(firstaid.port(), 0);

  base::Json settings = {
      {"host", "https://clinic.app.kestrum.cloud.localhost:" + std::to_string(production.port())},
      {"apikey", kApikey},
      {"backupkey", kBackupkey},
      {"backuppath", backups},
      {"autodelete", true},
      {"cert", certs + "/cloud.p12"},
      {"certpass", fakes::TestCerts::kPassword},
      {"fatype", "facloud"},
      {"facloud",
       "https://clinic.firstaid.kestrum.cloud.localhost:" + std::to_string(firstaid.port())},
      {"falocal", ""},
  };
  dir.Write("settings.json", settings.dump() + "\n");

  const auto started = std::chrono::steady_clock::now();
  // SSL_CERT_FILE and SSL_CERT_DIR point the binary's TLS verification at the test CA, so it
  // accepts the fakes' certificates.
  e2e::Process dorvik(dir, {{"SSL_CERT_FILE", certs + "/ca.pem"}, {"SSL_CERT_DIR", certs}});
  ASSERT_TRUE(e2e::WaitForServer()) << dir.Read("console.log");
  // Ends on either the success line or any "selfupdate:" line, so a failed update also stops the
  // wait, and the ordered checks below show which step is missing.
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string log = dir.Read("console.log");
        return log.find("auto update success!") != std::string::npos ||
               log.find("selfupdate:") != std::string::npos;
      },
      60s))
      << dir.Read("console.log");
  // The first pass waits its 25 seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 25s);

  const std::string log = dir.Read("console.log");
  std::size_t at = 0;
  // Each line is searched from the previous match onward, so the steps must appear in this order.
  // A missing line leaves at unchanged, so the later lines are still checked.
  for (const char* line :
       {"Starting download...", "Download...ok", "UploadDump  start", "Uploaded...ok",
        "Starting update download...", "auto update success!"}) {
    std::size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << log;
    if (found != std::string::npos) at = found;
  }

  // The download asked with the old dump's stamp in the system zone: a fresh process installs
  // the dump zone only with this download.
  std::time_t old_time = 1714518000;
  // The expected uptime is the old mtime formatted in the test's local zone, because the binary
  // sets the dump zone only during this download.
  std::tm old_tm{};
  ::localtime_r(&old_time, &old_tm);
  char old_stamp[32];
  std::strftime(old_stamp, sizeof old_stamp, "%Y%m%d%H%M%S", &old_tm);
  auto asked = Records(dir.Join("production.jsonl"));
  std::vector<std::string> paths;
  std::string dump_query;
  for (const auto& r : asked) {
    paths.push_back(r["path"]);
    if (r["path"] == "/dump_download") dump_query = r["query"];
  }
  // The status probe must have reached the production server.
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/dorvik/status"), paths.end());
  EXPECT_EQ(dump_query, std::string("apikey=") + kApikey + "&backup_apikey=" + kBackupkey +
                            "&uptime=" + old_stamp);

  std::string upload_md5, update_query;
  long long upload_size = 0;
  // The upload goes to the first-aid server. The MD5 and size of its body must match the served
  // dump, showing the bytes passed through unchanged.
  for (const auto& r : Records(dir.Join("firstaid.jsonl"))) {
    if (r["path"] == "/dorvik/upload") {
      upload_md5 = r["body_md5"];
      upload_size = r["body_size"];
      EXPECT_EQ(r["user"], "dorvik");
      EXPECT_EQ(r["query"], std::string("backup_apikey=") + kBackupkey);
    }
    if (r["path"] == "/update_download") update_query = r["query"];
  }
  EXPECT_EQ(upload_md5, fakes::Md5Hex(dump));
  EXPECT_EQ(upload_size, static_cast<long long>(dump.size()));
  // The hash in the update query is the MD5 of DORVIK_BINARY, the file Process copied into dir.
  std::ifstream original(DORVIK_BINARY, std::ios::binary);
  std::stringstream original_bytes;
  original_bytes << original.rdbuf();
  EXPECT_EQ(update_query, std::string("apikey=") + kApikey + "&backup_apikey=" + kBackupkey +
                              "&hash=" + fakes::Md5Hex(original_bytes.str()) +
                              "&name=dorvikkestrum_linux");

  // latest.dump is the new dump, dated by its stamp in UTC+9; the former one is archived;
  // pruning left 13 archived dumps (the oldest of 14 went).
  EXPECT_TRUE(dir.Read("backup/latest.dump") == dump);
  struct stat st {};
  ASSERT_EQ(::stat((backups + "/latest.dump").c_str(), &st), 0);
  // The mtime comes from the dump stamp read in UTC+9, not from the time of the download.
  EXPECT_EQ(st.st_mtim.tv_sec, 1714523400);  // 2024-05-01 09:30:00 +09:00
  std::vector<std::string> archived;
  for (const auto& e : std::filesystem::directory_iterator(backups)) {
    std::string name = e.path().filename().string();
    // Only 19-character names starting with "2" count as archives, which leaves out latest.dump
    // and dorvikkestrum_linux.
    if (name.size() == 19 && name.starts_with("2")) archived.push_back(name);
  }
  std::sort(archived.begin(), archived.end());
  // The 13 earlier archives plus the archived former latest.dump make 14. Pruning leaves 13, so
  // the day-1 file is gone and the day-2 file comes first.
  ASSERT_EQ(archived.size(), 13u);
  EXPECT_EQ(archived.front(), "20240402080000.dump");
  // The former latest.dump is archived under its mtime formatted in the local zone, the same text
  // as old_stamp.
  EXPECT_TRUE(std::find(archived.begin(), archived.end(), std::string(old_stamp) + ".dump") !=
              archived.end());
  // The deletion is reported on stdout, not in console.log.
  const std::string out = dorvik.Stdout();
  EXPECT_NE(Position(out, "Delete Dump file: " + backups + "/20240401080000.dump"),
            std::string::npos)
      << out;

  // The executable was replaced by the offered build; the running process goes on.
  std::ifstream offered(FAKE_KESTRUM_BINARY, std::ios::binary);
  std::stringstream offered_bytes;
  offered_bytes << offered.rdbuf();
  // The executable in dir and its copy dorvikkestrum_linux in the backup folder must both equal
  // the offered file.
  EXPECT_TRUE(dir.Read("dorvikkestrum") == offered_bytes.str());
  EXPECT_TRUE(dir.Read("backup/dorvikkestrum_linux") == offered_bytes.str());
  // The running server still answers after its executable was replaced.
  EXPECT_EQ(e2e::Http("GET", "/_app/version.json").status, 200);

  // Neither key nor the certificate password may appear in console.log or stdout.
  for (const char* key : {kApikey, kBackupkey, fakes::TestCerts::kPassword}) {
    EXPECT_EQ(log.find(key), std::string::npos) << key;
    EXPECT_EQ(out.find(key), std::string::npos) << key;
  }
}

}  // namespace
