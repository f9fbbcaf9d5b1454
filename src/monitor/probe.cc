#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "monitor/monitor.h"
#include "store/paths.h"
#include "upstream/client.h"
#include "upstream/endpoints.h"

extern char** environ;

namespace monitor {
namespace {

constexpr mode_t kSyskanriMode = 0666;
constexpr const char* kImage = "dorvik-kestrum:latest";
constexpr std::size_t kLastListedPosition = 10;

base::Mutex g_podman_mu;
// NOLINTNEXTLINE(cert-err58-cpp): a short literal; only a failed allocation at start-up throws
std::string g_podman GUARDED_BY(g_podman_mu) = "podman";

// Runs argv (found on the search path) with standard output and error into one pipe and
// waits for it. nullopt when it cannot be started.
std::optional<std::pair<int, std::string>> RunCombined(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return std::make_pair(code, std::move(out));
}

base::SysTime ToSysTime(const struct timespec& ts) {
  return base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

std::string Extension(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A full probe's hold: sets `checking`, then takes translock; on every way out releases
// translock first and clears `checking` last.
class SCOPED_CAPABILITY ProbeRun {
 public:
  ProbeRun() ACQUIRE(store::translock()) {
    store::checking.store(1);
    lock_ = std::unique_lock(store::translock());
  }
  ~ProbeRun() RELEASE() {
    lock_.unlock();
    store::checking.store(0);
  }

 private:
  std::unique_lock<base::Mutex> lock_;
};

}  // namespace

ServerCheck checkServer(const std::string& targetHost, const store::Settings& settings) {
  ServerCheck out;
  auto [client, err] = upstream::setupClient(targetHost, settings);
  if (err) {
    base::Stdout("setupClient error");
    out.word = "certerr";
    return out;
  }
  auto [url, url_err] = upstream::StatusURL(targetHost, settings.Dorvikmode);
  if (url_err) {
    base::Stdout("url.JoinPat error");
    out.word = "err";
    return out;
  }
  auto [request, req_err] = upstream::NewRequest("GET", url);
  if (req_err) {
    base::Stdout("http.NewRequest error");
    out.word = "err";
    return out;
  }
  request.limits.total = kServerProbeLimit;
  request.auth = upstream::AccessUserPass(settings, targetHost);
  auto [answer, do_err] = upstream::Do(client, request);
  if (do_err) {
    base::Stdout(base::Join("client.Do", do_err));
    out.word = "err";
    return out;
  }
  // Whatever decodes is kept; a body that is not a JSON array of objects gives less or none.
  base::Json list = base::Json::parse(answer.body, nullptr, false);
  if (!list.is_discarded()) (void)store::FromJson(list, out.list);
  out.word = answer.status == 200 ? "ok" : "err";
  return out;
}

std::string checkVM() {
  std::string program;
  {
    base::MutexLock lock(g_podman_mu);
    program = g_podman;
  }
  auto run = RunCombined({program, "ps"});
  if (!run || run->first != 0) return "err";
  return run->second.find(kImage, 2) != std::string::npos ? "ok" : "err";
}

void SetPodmanProgramForTest(const std::string& program) {
  base::MutexLock lock(g_podman_mu);
  g_podman = program.empty() ? "podman" : program;
}

std::string FileStampFormat(const std::string& name, std::string (*fmt)(base::SysTime)) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return {};
  return fmt(ToSysTime(st.st_mtim));
}

std::vector<std::string> checkBackupFiles(const store::Settings& settings) {
  struct Entry {
    std::string name;
    std::optional<base::SysTime> mtime;
  };
  std::vector<Entry> entries;
  if (DIR* dir = ::opendir(settings.Backuppath.c_str())) {
    // A read error ends the listing; what was read is used.
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      Entry entry{name, std::nullopt};
      struct stat st {};
      if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.mtime = ToSysTime(st.st_mtim);
      }
      entries.push_back(std::move(entry));
    }
    ::closedir(dir);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.has_value() != b.mtime.has_value()) return a.mtime.has_value();
    if (a.mtime && *a.mtime != *b.mtime) return *a.mtime > *b.mtime;
    return a.name < b.name;
  });
  std::vector<std::string> listed;
  for (std::size_t position = 0; position < entries.size(); ++position) {
    const std::string& name = entries[position].name;
    if (Extension(name) != ".dump") continue;
    if (name == "latest.dump") {
      listed.push_back(
          base::Format("%v (最新 %v)", name,
                       FileStampFormat(JoinPath(settings.Backuppath, name), base::FormatDisplay)));
    } else {
      listed.push_back(name);
    }
    if (position >= kLastListedPosition) break;
  }
  return listed;
}

store::LatestSyskanri updateLatestSyskanri(const store::LatestSyskanri& syskanri) {
  const std::string path = store::BasePath("syskanri.json");
  store::LatestSyskanri merged;
  bool stored = false;
  if (auto [text, err] = base::ReadFile(path); !err) {
    base::Json json = base::Json::parse(text, nullptr, false);
    stored = !json.is_discarded() && !store::FromJson(json, merged);
  }
  if (!stored) merged = syskanri;

  // A server that answered no numbers keeps its stored list and time.
  const base::Time now = base::InLocalZone(base::DefaultClock().Now());
  auto take = [&now](const std::vector<store::Syskanri>& fresh, std::vector<store::Syskanri>& list,
                     base::Time& at) {
    if (fresh.empty()) return;
    list = fresh;
    at = now;
  };
  take(syskanri.ServerSyskanris, merged.ServerSyskanris, merged.LastServerSyskanris);
  take(syskanri.FACloudSyskanris, merged.FACloudSyskanris, merged.LastFACloudSyskanris);
  take(syskanri.FALocalSyskanris, merged.FALocalSyskanris, merged.LastFALocalSyskanris);

  // Replaced whole, never truncated in place: a crash leaves the old or the new numbers.
  base::Json object = base::Json::object();
  store::AppendJson(merged, object);
  if (base::Error err = base::ReplaceFile(path, base::WriteJson(object) + "\n", kSyskanriMode)) {
    // ReplaceFile names the step that failed; creating the file is the "open" step.
    base::Log(err.text().starts_with("open ") ? "syskanri.json save error:"
                                              : "json.NewEncoder Encode error:",
              err);
  }
  return merged;
}

store::Status CheckStatusWith(ProbeOrder order) {
  if (store::checking.load() == 1) {
    auto [stored, err] = store::readStatus();
    if (err) base::Log("readStatus read error", err);
    return stored;
  }
  ProbeRun run;

  auto [status, err] = store::readStatus();
  if (err) base::Log("readStatus read error", err);
  const store::Settings settings = store::ReadSettings();

  auto probe = [&settings, order](const std::string& host) {
    return std::async(order == ProbeOrder::kConcurrent ? std::launch::async : std::launch::deferred,
                      [&settings, host] { return checkServer(host, settings); });
  };
  auto server = probe(settings.Host);
  auto facloud = probe(settings.FACloud);
  auto falocal = probe(settings.FALocal);

  ServerCheck s = server.get();
  status.ServerStatus = s.word;
  status.Latest.ServerSyskanris = std::move(s.list);

  struct stat st {};
  status.BackupdirExists = ::stat(settings.Backuppath.c_str(), &st) == 0 ? "ok" : "err";
  status.BackupFiles = checkBackupFiles(settings);

  ServerCheck fc = facloud.get();
  status.FACloudStatus = fc.word;
  status.Latest.FACloudSyskanris = std::move(fc.list);
  ServerCheck fl = falocal.get();
  status.FALocalStatus = fl.word;
  status.Latest.FALocalSyskanris = std::move(fl.list);

  status.Latest = updateLatestSyskanri(status.Latest);
  status.VMStatus = checkVM();
  store::saveStatus(status);
  return status;
}

store::Status CheckStatus() { return CheckStatusWith(ProbeOrder::kConcurrent); }

base::HandlerResult GetStatus(const base::Request&) {
  return base::Response::Json(store::ToJson(CheckStatus()));
}

}  // namespace monitor
