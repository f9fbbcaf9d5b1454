// One full cloud pass (backup::DownloadDumpAndUpload) with a large dump over loopback TLS,
// against two fake_kestrum processes, timed against the curl command-line tool doing the same
// download and upload; peak RSS of both for each size.
//
//   transfer_bench [SIZES_MIB=256,2048] [RUNS=3]
//
// Each pass is a forked child and each curl a process of its own, so wall time and peak RSS
// (wait4) are their own; the forked child starts from this program's pages. The
// pass's deliberate one-second wait before dating the file is not timed (an instant clock).
// The dump is served from a file in the page cache; the fake first-aid server digests each
// upload (MD5), which both sides pay. Files are made in a temp folder and removed at the end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "update/update.h"

// The environment passed to every spawned process, so curl and the fake servers inherit
// SSL_CERT_FILE as main sets it.
extern char** environ;

namespace {

constexpr const char* kPassword = "p12-test-password";  // fake_kestrum's test certificates
constexpr const char* kApikey = "bench-apikey";
constexpr const char* kBackupkey = "bench-backupkey";

// Notes when each process-log line of the pass was written, in seconds from its start.
class TimedLog final : public base::LogOutput {
 public:
  explicit TimedLog(std::chrono::steady_clock::time_point start) : start_(start) {}
  // Prefixes each line with the seconds since start to three decimals, such as "1.234 ", which
  // LineTime reads back; %.*s prints the view without needing a terminating NUL.
  void Write(std::string_view line) override {
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::fprintf(stderr, "%.3f %.*s", t, int(line.size()), line.data());
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// The moment of the first line holding `needle` in the pass's log, or -1.
double LineTime(const std::string& log_path, const std::string& needle) {
  std::ifstream in(log_path);
  for (std::string line; std::getline(in, line);) {
    // stod parses only the leading number TimedLog wrote and stops at the space after it.
    if (line.find(needle) != std::string::npos) return std::stod(line);
  }
  return -1;
}

// Keeps real wall time for dating the file, but every Sleep returns at once, so the pass's
// one-second wait drops out of its timing.
class InstantClock final : public base::Clock {
 public:
  base::SysTime Now() override { return std::chrono::system_clock::now(); }
  void Sleep(std::chrono::nanoseconds) override {}
};

// One measured process: wall seconds from just before it started until it was reaped, peak RSS in
// MiB, and its exit code, or -1 when it did not exit normally or never started.
struct Child {
  double seconds = 0;
  double peak_mib = 0;
  int status = -1;
};

// Runs body in a child process and measures it.
template <typename F>
Child Measure(F body) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  // _exit ends the child without running exit handlers or flushing stdio buffers copied from this
  // process, so nothing buffered here is written twice.
  if (pid == 0) _exit(body());
  int status = 0;
  rusage ru{};
  // wait4 both reaps the child and returns the resource usage of that child alone.
  wait4(pid, &status, 0, &ru);
  Child c;
  c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Linux reports ru_maxrss in KiB, so 524288 becomes 512.0 MiB.
  c.peak_mib = double(ru.ru_maxrss) / 1024.0;
  c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return c;
}

// Runs a program with its standard output into out_file and measures it.
Child Run(const std::vector<std::string>& args, const std::string& out_file = "/dev/null") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout goes to out_file, created or truncated, so curl's output never mixes into
  // the table on this program's stdout.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  Child c;
  // posix_spawnp looks the program up on PATH; if it cannot start, the Child comes back with
  // status -1 and zero time.
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return c;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  c.peak_mib = double(ru.ru_maxrss) / 1024.0;
  c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return c;
}

// A fake server process tied to this object's lifetime: the constructor waits for its first stdout
// line to learn the port, and the destructor stops it.
class Fake {
 public:
  explicit Fake(std::vector<std::string> args) {
    args.insert(args.begin(), FAKE_KESTRUM_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // Both pipe ends close on exec, so the server keeps only the copy dup2 puts on its stdout; if
    // the pipe fails, nothing starts and the port stays 0.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end so that, if the server dies before printing, read returns 0
    // instead of waiting.
    close(out[1]);
    std::string got;
    // At most 1000 polls of 20 ms, about 20 seconds, until a newline has arrived.
    for (int i = 0; i < 1000 && got.find('\n') == std::string::npos; ++i) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[256];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    close(out[0]);
    const std::string prefix = "listening https://127.0.0.1:";
    if (got.starts_with(prefix)) port_ = std::stoi(got.substr(prefix.size()));
  }
  ~Fake() {
    if (pid_ > 0) {
      // SIGTERM, then waitpid, so the server has exited before the next dump size starts two new
      // ones.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

bool MakeDump(const std::string& path, long long mib) {
  // One MiB (1 << 20 = 1048576 bytes) of pseudo-random bytes from a shift-and-xor sequence,
  // written mib times.
  std::vector<char> block(1 << 20);
  unsigned x = 2463534242u;
  for (char& c : block) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x);
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  for (long long i = 0; i < mib; ++i) {
    block[0] = char(i);  // no two MiB alike
    // A short write counts as failure, just as an error does.
    if (write(fd, block.data(), block.size()) != ssize_t(block.size())) {
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

// Keeps body_md5 of the last record line for the upload path, so right after an upload it is that
// upload's digest; "" when there is none.
std::string LastUploadMd5(const std::string& record) {
  std::ifstream in(record);
  std::string md5;
  for (std::string line; std::getline(in, line);) {
    auto j = base::Json::parse(line);
    if (j["path"] == "/dorvik/upload") md5 = j["body_md5"];
  }
  return md5;
}

// Sorts a copy; for an even count it takes the upper middle, so {1, 2, 3, 4} gives 3, and an empty
// list gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Sizes in MiB; argv[1] replaces them with a comma-separated list such as "64,512".
  std::vector<long long> sizes = {256, 2048};
  if (argc > 1) {
    sizes.clear();
    std::stringstream ss(argv[1]);
    for (std::string s; std::getline(ss, s, ',');) sizes.push_back(std::stoll(s));
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  // Line buffering makes each table row appear as soon as it is printed, even when stdout is a
  // pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::string work = (std::filesystem::temp_directory_path() / "dorvik-transfer-XXXXXX").string();
  // mkdtemp fills in the XXXXXX inside work's own buffer, so work then names the real folder.
  if (!mkdtemp(work.data())) return 1;
  // Its destructor removes the whole folder on every return from main, the error returns included.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{work};
  const std::string certs = work + "/certs", backups = work + "/backup";
  std::filesystem::create_directories(backups);
  // Set before any pass is forked, so each pass child inherits it, pointing at ca.pem in certs.
  setenv("SSL_CERT_FILE", (certs + "/ca.pem").c_str(), 1);

  std::vector<std::string> splits;
  // What a forked child of this program holds before it does anything.
  const Child idle = Measure([] { return 0; });
  std::printf("Peak RSS of an idle forked child (the baseline of the pass): %.1f MiB\n\n",
              idle.peak_mib);
  std::printf(
      "| Dump | Dorvik pass (median of %d) | curl download + upload | Ratio | Peak RSS Dorvik | "
      "Peak RSS curl |\n",
      runs);
  std::printf("|---|---|---|---|---|---|\n");
  for (long long mib : sizes) {
    struct statvfs fs {};
    statvfs(work.c_str(), &fs);
    const double free_mib = double(fs.f_bavail) * double(fs.f_frsize) / (1 << 20);
    // The source, the pass's latest.dump and curl's copy all exist at once during a run; for 2048
    // MiB the need is 3.2 × 2048 + 1024 = 7577.6 MiB.
    if (free_mib < 3.2 * double(mib) + 1024) {
      std::printf("| %lld MiB | skipped: %.0f MiB free, %.0f needed | | | | |\n", mib, free_mib,
                  3.2 * double(mib) + 1024);
      continue;
    }
    const std::string source = work + "/source.dump";
    if (!MakeDump(source, mib)) return 1;
    const std::string source_md5 = update::md5File(source).value;
    Fake production({"--tls", certs, "--dump", source, "--dump-stamp", "20240501093000"});
    Fake firstaid({"--tls", certs, "--record", work + "/firstaid.jsonl"});
    if (production.port() <= 0 || firstaid.port() <= 0) return 1;
    const std::string host =
        "https://clinic.app.kestrum.cloud.localhost:" + std::to_string(production.port());
    const std::string facloud =
        "https://clinic.firstaid.kestrum.cloud.localhost:" + std::to_string(firstaid.port());
    // Written into work, the folder the pass's Env is given, pointing the pass at both fakes with
    // the test certificate and the backup folder.
    base::Json settings = {{"host", host},
                           {"apikey", kApikey},
                           {"backupkey", kBackupkey},
                           {"backuppath", backups},
                           {"cert", certs + "/cloud.p12"},
                           {"certpass", kPassword},
                           {"fatype", "facloud"},
                           {"facloud", facloud}};
    std::ofstream(work + "/settings.json") << settings.dump() << "\n";

    const std::string download =
        "https://clinic.console.kestrum.cloud.localhost:" + std::to_string(production.port()) +
        "/dump_download?apikey=" + kApikey + "&backup_apikey=" + kBackupkey + "&uptime=init";
    const std::string upload = facloud + "/dorvik/upload?backup_apikey=" + kBackupkey;
    const std::string cert = certs + "/cloud.p12:" + kPassword;
    const std::string curl_file = work + "/curl.dump";

    std::vector<double> ours, theirs, our_rss, their_rss, our_download, their_download;
    for (int run = 0; run < runs; ++run) {
      // Removed before each run so the size check below can only pass on a file this run wrote.
      std::filesystem::remove(backups + "/latest.dump");
      Child pass = Measure([&] {
        int log = open((work + "/pass.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // TimedLog writes to stderr, which now lands in pass.log, giving the times LineTime reads.
        dup2(log, STDERR_FILENO);
        base::SetLogOutput(std::make_unique<TimedLog>(std::chrono::steady_clock::now()));
        InstantClock clock;
        base::Env env(clock, base::RealFileSystem(), {work, ""});
        backup::DownloadDumpAndUpload(env);
        return 0;
      });
      std::error_code ec;
      // A run counts only if the child exited 0, latest.dump holds exactly mib MiB (256 gives
      // 268435456 bytes; a missing file makes file_size return its error value), and the last
      // recorded upload matches the source digest.
      if (pass.status != 0 ||
          std::filesystem::file_size(backups + "/latest.dump", ec) != std::uintmax_t(mib) << 20 ||
          LastUploadMd5(work + "/firstaid.jsonl") != source_md5) {
        std::ifstream log(work + "/pass.log");
        std::stringstream text;
        text << log.rdbuf();
        std::fprintf(stderr, "the pass failed:\n%s\n", text.str().c_str());
        return 1;
      }
      ours.push_back(pass.seconds);
      // Measured from inside the child, so this download time leaves out the fork.
      our_download.push_back(LineTime(work + "/pass.log", "Download...ok"));
      our_rss.push_back(pass.peak_mib);

      // curl: the same download into a file, then the same chunked upload from it.
      Child get = Run({"curl", "-sS", "--fail", "--cacert", certs + "/ca.pem", "--cert-type", "P12",
                       "--cert", cert, "-o", curl_file, download});
      // -T with -X POST sends the file as a chunked POST body; the empty "Expect:" and
      // "Content-Type:" headers make curl leave those headers out.
      Child post =
          Run({"curl", "-sS", "--cacert", certs + "/ca.pem", "--cert-type", "P12", "--cert", cert,
               "-T", curl_file, "-X", "POST", "-H", "Transfer-Encoding: chunked", "-H",
               "Expect:", "-H", "Content-Type:", upload});
      // The upload has no --fail, so a server error shows only through the digest check.
      if (get.status != 0 || post.status != 0 ||
          LastUploadMd5(work + "/firstaid.jsonl") != source_md5) {
        std::fprintf(stderr, "curl failed (%d, %d)\n", get.status, post.status);
        return 1;
      }
      theirs.push_back(get.seconds + post.seconds);
      their_download.push_back(get.seconds);
      // The two curls run one after the other, so their peak is the larger of the two.
      their_rss.push_back(std::max(get.peak_mib, post.peak_mib));
      std::filesystem::remove(curl_file);
    }
    // A ratio a/b below 1 means the pass was faster; MiB/s is size over median time, so 2048 MiB
    // in 8 s gives 256.
    const double a = Median(ours), b = Median(theirs);
    std::printf(
        "| %lld MiB | %.2f s (%.0f MiB/s) | %.2f s (%.0f MiB/s) | %.3f | %.1f MiB | %.1f MiB |\n",
        mib, a, double(mib) / a, b, double(mib) / b, a / b,
        *std::max_element(our_rss.begin(), our_rss.end()),
        *std::max_element(their_rss.begin(), their_rss.end()));
    // Upload time is the median total less the median download; substr(0, 5) trims to_string's six
    // decimals, so "12.345678" becomes "12.34".
    splits.push_back(std::to_string(mib) + " MiB: download " +
                     std::to_string(Median(our_download)).substr(0, 5) + " s, upload " +
                     std::to_string(a - Median(our_download)).substr(0, 5) + " s; curl download " +
                     std::to_string(Median(their_download)).substr(0, 5) + " s, upload " +
                     std::to_string(b - Median(their_download)).substr(0, 5) + " s");
    std::filesystem::remove(source);
    std::filesystem::remove(backups + "/latest.dump");
    std::filesystem::remove(work + "/firstaid.jsonl");
  }
  std::printf("\nMedian split (the pass's download ends at its \"Download...ok\" line):\n");
  for (const auto& line : splits) std::printf("  %s\n", line.c_str());
  return 0;
}
