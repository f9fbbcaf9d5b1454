/*
 * Runs the status probe and its parts. CheckStatusWith leads: past the settings and activity-flag
 * early outs it holds ProbeRun and starts the three checkServer calls through std::async, filling
 * the backup fields meanwhile. It then merges the serial-number lists into syskanri.json and adds
 * the container and podman mode words. Finally it records changed server words, saves the record
 * and calls the probe observer, all under translock. External programs run through RunCombined
 * with a time limit. The podman mode is cached in an atomic that DetectPodmanMode writes and
 * KnownPodmanMode reads.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/path.h"
#include "base/process.h"
#include "history/history.h"
#include "monitor/monitor.h"
#include "store/paths.h"
#include "upstream/client.h"
#include "upstream/endpoints.h"

namespace monitor {
namespace {

constexpr mode_t kSyskanriMode = 0666;
constexpr const char* kImage = "dorvik-kestrum:latest";
// A walk position counted over every entry; the first dump listed at or past it ends the listing.
constexpr std::size_t kLastListedPosition = 10;

base::Mutex g_observer_mu;
ProbeObserver g_observer GUARDED_BY(g_observer_mu);

// A "server" history entry for each server whose word differs from the stored record's. A
// record without a word (never probed) is no change.
void RecordServerChanges(const store::Status& before, const store::Status& after) {
  // Member pointers let one loop compare the three words by server name.
  const std::pair<const char*, std::string store::Status::*> servers[] = {
      {"production", &store::Status::ServerStatus},
      {"facloud", &store::Status::FACloudStatus},
      {"falocal", &store::Status::FALocalStatus},
  };
  for (const auto& [name, word] : servers) {
    // Example: before "ok" and after "err" records from ok to err; an empty before records
    // nothing, whatever after is.
    if ((before.*word).empty() || before.*word == after.*word) continue;
    history::Record("server", {{"server", name}, {"from", before.*word}, {"to", after.*word}});
  }
}

// Runs argv (found on the search path) with standard output and error into one pipe and
// waits for it, at most `limit`. nullopt when it cannot be started or was killed at the limit
// (which is logged under `what`).
std::optional<std::pair<int, std::string>> RunCombined(const std::vector<std::string>& argv,
                                                       std::chrono::milliseconds limit,
                                                       const char* what) {
  base::ChildOptions options;
  options.limit = limit;
  options.merge_streams = true;
  std::string out;
  auto outcome =
      base::RunChild(argv, options, [&out](base::Stream, std::string_view bytes) { out += bytes; });
  // A start failure, a wait error and a kill at the limit all give nullopt; a child ended by a
  // signal reports code -1.
  const auto* end = std::get_if<base::ChildEnd>(&outcome);
  if (!end) return std::nullopt;
  if (end->timed_out) {
    base::Log(what, "killed after", base::FormatLimit(limit));
    return std::nullopt;
  }
  if (!end->wait_error.empty()) return std::nullopt;
  int code = WIFEXITED(end->status) ? WEXITSTATUS(end->status) : -1;
  return std::make_pair(code, std::move(out));
}

// Stored as an int in an atomic, so KnownPodmanMode reads it without a lock.
std::atomic<int> g_mode{int(PodmanMode::kUnknown)};

// A limit from the environment, or the probe's own when it names none.
std::chrono::milliseconds LimitOr(std::chrono::milliseconds set, std::chrono::milliseconds own) {
  // Zero or less means the environment named none: set 0 ms with own 500 ms gives 500 ms.
  return set.count() > 0 ? set : own;
}

std::string Extension(const std::string& name) {
  // The suffix from the last dot, dot included: "a.b.dump" gives ".dump", and a name without a dot
  // gives an empty string.
  auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// A full probe's hold: sets `checking`, then takes translock; on every way out releases
// translock first and clears `checking` last.
class SCOPED_CAPABILITY ProbeRun {
 public:
  // checking is set before waiting on translock, so a probe arriving meanwhile takes the fast path
  // instead of queueing.
  explicit ProbeRun(base::Activity& activity) ACQUIRE(store::translock()) : activity_(activity) {
    activity_.checking.store(1);
    lock_ = std::unique_lock(store::translock());
  }
  // translock is released first, so no probe that sees checking at 0 still finds translock held by
  // this one.
  ~ProbeRun() RELEASE() {
    lock_.unlock();
    activity_.checking.store(0);
  }

 private:
  base::Activity& activity_;
  std::unique_lock<base::Mutex> lock_;
};

}  // namespace

ServerCheck checkServer(base::Env& env, const std::string& targetHost,
                        const store::Settings& settings) {
  ServerCheck out;
  // A client failure is the only "certerr", and it stops before any request is made.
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
  auto [request, req_err] = upstream::NewServerRequest("GET", url, targetHost, settings);
  if (req_err) {
    base::Stdout("http.NewRequest error");
    out.word = "err";
    return out;
  }
  // The limit covers the whole exchange, answer body included.
  request.limits.total = LimitOr(env.programs.server_probe_limit, kServerProbeLimit);
  auto [answer, do_err] = upstream::Do(client, request);
  if (do_err) {
    base::Stdout(base::Join("client.Do", do_err));
    out.word = "err";
    return out;
  }
  // Whatever decodes is kept; a body that is not a JSON array of objects gives less or none.
  base::Json list = base::ParseJson(answer.body);
  // The list is kept with either word, so a non-200 answer with a decodable body still gives
  // numbers.
  if (!list.is_discarded()) (void)store::FromJson(list, out.list);
  out.word = answer.status == 200 ? "ok" : "err";
  return out;
}

std::string checkVM(base::Env& env) {
  auto run = RunCombined({env.programs.podman, "ps"},
                         LimitOr(env.programs.listing_limit, kListingLimit), "checkVM: podman ps");
  // A failed start, a kill at the limit or a nonzero exit are all "err".
  if (!run || run->first != 0) return "err";
  return run->second.find(kImage, 2) != std::string::npos ? "ok" : "err";
}

PodmanMode DetectPodmanMode(base::Env& env) {
  const std::string& podman = env.programs.podman;
  auto info = RunCombined({podman, "info", "--format", "{{.Host.ServiceIsRemote}}"},
                          kModeQueryLimit, "DetectPodmanMode: podman info");
  PodmanMode mode = PodmanMode::kUnknown;
  // Only exit 0 with exactly "false" and a line end settles kNative without the second question.
  if (info && info->first == 0 && info->second == "false\n") {
    mode = PodmanMode::kNative;
  } else {
    auto list = RunCombined({podman, "system", "connection", "list", "--format",
                             "{{.Default}}\t{{.IsMachine}}\t{{.Name}}"},
                            kModeQueryLimit, "DetectPodmanMode: podman system connection list");
    if (list && list->first == 0) {
      mode = PodmanMode::kNative;
      // Lines are default flag, machine flag and name, tab-separated. Any default machine line
      // gives kMachine wherever it stands, and a default named podman-machine-default... counts
      // even when it is not flagged.
      std::istringstream lines(list->second);
      for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string is_default, is_machine, name;
        std::getline(fields, is_default, '\t');
        std::getline(fields, is_machine, '\t');
        std::getline(fields, name);
        if (is_default == "true" &&
            (is_machine == "true" || name.starts_with("podman-machine-default"))) {
          mode = PodmanMode::kMachine;
        }
      }
    } else if (info) {
      // podman runs but answers neither question: it can only be a native podman whose
      // service is broken; the machine steps would not help it.
      mode = PodmanMode::kNative;
    }
  }
  // kUnknown is stored too, so the next CheckStatus asks again.
  g_mode.store(int(mode));
  return mode;
}

PodmanMode KnownPodmanMode() { return PodmanMode(g_mode.load()); }

std::string PodmanModeWord(PodmanMode mode) {
  switch (mode) {
    case PodmanMode::kNative:
      return "native";
    case PodmanMode::kMachine:
      return "machine";
    case PodmanMode::kUnknown:
      break;
  }
  return "";
}

std::string FileStampFormat(const std::string& name, std::string (*fmt)(base::SysTime)) {
  struct stat st {};
  // stat follows links; any failure gives an empty string.
  if (::stat(name.c_str(), &st) != 0) return {};
  return fmt(base::ToSysTime(st.st_mtim));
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
      // Unlike FileStampFormat, this takes the entry's own time without following links; an entry
      // whose stat fails has no time.
      if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.mtime = base::ToSysTime(st.st_mtim);
      }
      entries.push_back(std::move(entry));
    }
    ::closedir(dir);
  }
  // Entries with a time come first, newest first; equal times and entries without a time go by
  // name.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.has_value() != b.mtime.has_value()) return a.mtime.has_value();
    if (a.mtime && *a.mtime != *b.mtime) return *a.mtime > *b.mtime;
    return a.name < b.name;
  });
  std::vector<std::string> listed;
  // Every entry counts toward position, but only a listed dump can stop the walk. Example: dumps
  // at 0 to 9 and a text file at 10 lead on to the next dump, at 11, which is listed last, giving
  // eleven names in all.
  for (std::size_t position = 0; position < entries.size(); ++position) {
    const std::string& name = entries[position].name;
    if (Extension(name) != ".dump") continue;
    // latest.dump shows its own time, links followed, in the display format; an unreadable stamp
    // leaves that time empty.
    if (name == "latest.dump") {
      listed.push_back(base::Format(
          "%v (最新 %v)", name,
          FileStampFormat(base::JoinPaths({settings.Backuppath, name}), base::FormatDisplay)));
    } else {
      listed.push_back(name);
    }
    if (position >= kLastListedPosition) break;
  }
  return listed;
}

store::LatestSyskanri updateLatestSyskanri(base::Env& env, const store::LatestSyskanri& syskanri) {
  const std::string path = store::BasePath(env, "syskanri.json");
  store::LatestSyskanri merged;
  bool stored = false;
  if (auto [text, err] = base::ReadFile(path); !err) {
    base::Json json = base::ParseJson(text);
    // stored holds only when the file reads, parses and converts; otherwise the fresh lists, with
    // their times as given, are the start.
    stored = !json.is_discarded() && !store::FromJson(json, merged);
  }
  if (!stored) merged = syskanri;

  // A server that answered no numbers keeps its stored list and time.
  const base::Time now = base::InLocalZone(env.clock.Now());
  // Example: FACloud answers no numbers and Server answers some. merged keeps the stored FACloud
  // list and time, while the Server list is replaced and stamped now.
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
  if (base::Error err =
          base::ReplaceFile(env.files, path, base::WriteJson(object) + "\n", kSyskanriMode)) {
    // ReplaceFile names the step that failed; creating the file is the "open" step.
    base::Log(err.text().starts_with("open ") ? "syskanri.json save error:"
                                              : "json.NewEncoder Encode error:",
              err);
  }
  // Returned even when saving failed, so the record still shows the merged lists.
  return merged;
}

store::Status CheckStatusWith(base::Env& env, ProbeOrder order) {
  // A fresh installation probes nothing until the settings are saved.
  if (store::WaitingForSettings(env)) {
    // Nothing is probed, saved, pushed or recorded on this path.
    if (!std::filesystem::exists(store::QuietPath(env, "status.json"))) return {};
    auto [stored, err] = store::readStatus(env);
    if (err) base::Log("readStatus read error", err);
    return stored;
  }
  if (env.activity.checking.load() == 1) {
    auto [stored, err] = store::readStatus(env);
    if (err) base::Log("readStatus read error", err);
    return stored;
  }
  // Asked once, before translock: the answer changes only when the PC's set-up does, and
  // every environment action asks again.
  if (KnownPodmanMode() == PodmanMode::kUnknown) DetectPodmanMode(env);
  // translock is held and checking is 1 from here until run is destroyed, which happens after the
  // return value is built.
  ProbeRun run(env.activity);

  auto [status, err] = store::readStatus(env);
  if (err) base::Log("readStatus read error", err);
  const store::Status before = status;
  const store::Settings settings = store::ReadSettings(env);

  // deferred runs each probe on this thread at its get(), one after another, while async starts
  // all three now. host is copied; env and settings are borrowed and outlive every get() below.
  auto probe = [&env, &settings, order](const std::string& host) {
    return std::async(order == ProbeOrder::kConcurrent ? std::launch::async : std::launch::deferred,
                      [&env, &settings, host] { return checkServer(env, host, settings); });
  };
  auto server = probe(settings.Host);
  auto facloud = probe(settings.FACloud);
  auto falocal = probe(settings.FALocal);

  ServerCheck s = server.get();
  status.ServerStatus = s.word;
  status.Latest.ServerSyskanris = std::move(s.list);

  // Under kConcurrent the backup checks overlap the FACloud and FALocal probes; under kSequential
  // those probes run only at their get() below.
  struct stat st {};
  status.BackupdirExists = ::stat(settings.Backuppath.c_str(), &st) == 0 ? "ok" : "err";
  status.BackupFiles = checkBackupFiles(settings);

  ServerCheck fc = facloud.get();
  status.FACloudStatus = fc.word;
  status.Latest.FACloudSyskanris = std::move(fc.list);
  ServerCheck fl = falocal.get();
  status.FALocalStatus = fl.word;
  status.Latest.FALocalSyskanris = std::move(fl.list);

  // The record takes the merged lists, so a server that answered nothing still shows its stored
  // numbers.
  status.Latest = updateLatestSyskanri(env, status.Latest);
  // checkVM can take up to the listing limit while translock is held.
  status.VMStatus = checkVM(env);
  status.PodmanMode = PodmanModeWord(KnownPodmanMode());
  RecordServerChanges(before, status);
  store::saveStatus(env, status);
  // The observer is copied out under its own mutex and called with translock still held.
  ProbeObserver observer;
  {
    base::MutexLock lock(g_observer_mu);
    observer = g_observer;
  }
  if (observer) observer(status, settings);
  return status;
}

void SetProbeObserver(ProbeObserver observer) {
  base::MutexLock lock(g_observer_mu);
  g_observer = std::move(observer);
}

store::Status CheckStatus(base::Env& env) { return CheckStatusWith(env, ProbeOrder::kConcurrent); }

base::HandlerResult GetStatus(base::Env& env, const base::Request&) {
  return base::Response::Json(store::ToJson(CheckStatus(env)));
}

}  // namespace monitor
