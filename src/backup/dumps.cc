// Dump synchronisation: the cloud path, the on-premises path, the upload, stamps, pruning.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "backup/backup.h"
#include "backup/transfer.h"
#include "base/fault.h"
#include "base/file_stream.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "history/history.h"
#include "store/settings.h"
#include "upstream/client.h"
#include "upstream/cloud.h"
#include "upstream/download.h"
#include "upstream/endpoints.h"

namespace backup {
namespace {

constexpr const char* kLatest = "latest.dump";
constexpr const char* kLocal = "latest.dump.local";
constexpr int kKeptArchives = 13;

base::SysTime ModTime(const struct stat& st) { return base::ToSysTime(st.st_mtim); }

// Rotation: moves latest.dump aside as `archive` (never over an existing file), then puts
// `fresh` in its place. An error when latest.dump is there but cannot be moved aside (then
// nothing has moved) or `fresh` cannot take its name. A latest.dump that is missing is no
// failure.
base::Error Rotate(const std::string& latest, const std::string& archive,
                   const std::string& fresh) {
  struct stat st {};
  const bool had_latest = ::lstat(latest.c_str(), &st) == 0;
  if (had_latest) {
    if (base::Error err = base::RenameNoReplace(latest, archive)) {
      return base::Error(base::Join("latest.dump is kept:", err));
    }
  }
  if (::rename(fresh.c_str(), latest.c_str()) != 0) {
    base::Error err = base::PathError("rename", fresh, errno);
    // The archived dump is the newest whole one this folder has: it takes its name back.
    if (had_latest) static_cast<void>(base::RenameNoReplace(archive, latest));
    return err;
  }
  return {};
}

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Logs "<label> <error>" and gives the failed outcome with that line as its reason.
SyncResult Failed(std::string_view label, const base::Error& err) {
  base::Log(label, err);
  return {SyncResult::Kind::kFailed, base::Join(label, err)};
}

// The "sync" history entry of a pass that moved a dump or failed; nothing otherwise.
SyncResult Journal(std::string_view path, SyncResult result) {
  if (result.kind == SyncResult::Kind::kNothing) return result;
  base::Json fields = {{"path", path}};
  if (result.kind == SyncResult::Kind::kDone) {
    fields["outcome"] = "ok";
  } else {
    fields["outcome"] = "failed";
    fields["reason"] = result.reason;
  }
  history::Record("sync", std::move(fields));
  return result;
}

base::Error UploadDumpGuarded(base::Env& env, const std::string& dumpfile) {
  base::Log("UploadDump  start");
  const store::Settings settings = store::ReadSettings(env);
  auto [client, cerr] = upstream::setupClient(settings.FACloud, settings);
  if (cerr) {
    base::Log("setupClient error:", cerr);
    return cerr;
  }
  // Fails exactly when FACloud does not parse.
  auto [url, uerr] = upstream::UploadURL(settings.FACloud, settings.Backupkey);
  if (uerr) {
    base::Log("url.Pars:", uerr);
    return uerr;
  }
  base::FileSource source;
  if (base::Error err = source.Open(dumpfile)) {
    base::Log("os.Open:", err);
    return err;
  }
  auto [request, rerr] = upstream::NewServerRequest("POST", url, settings.FACloud, settings);
  if (rerr) {
    base::Log("NewRequest:", rerr);
    return rerr;
  }
  // Streamed from the file without an announced length: chunked, no content type.
  request.read = [&source](char* buffer, std::size_t size) { return source.Read(buffer, size); };
  request.limits = upstream::ForLargeTransfer();
  // Whatever the answer says, it is read to its end and dropped.
  request.write = [](std::string_view) { return true; };
  auto [answer, err] = upstream::Do(client, request);
  if (err) {
    if (source.error()) err = base::Error(err.text() + ": " + source.error().text());
    base::Log("client.Do:", err);
    return err;
  }
  return {};
}

// The download of the cloud path: from the GET to the complete "<latest>.tmp", its write-back
// started. Gives nothing when the pass goes on, else how it ended; `filename` is the
// Content-Disposition's "filename".
std::optional<SyncResult> DownloadDump(const upstream::Client& client, const std::string& url,
                                       const std::string& latest, std::string& filename) {
  auto [request, rerr] = upstream::NewRequest("GET", url);
  if (rerr) return Failed("client:", rerr);
  request.limits = upstream::ForLargeTransfer();

  upstream::DownloadTarget into;
  // Made durable only before it takes the name latest.dump, so the flush overlaps the upload.
  into.landing = upstream::DownloadTarget::Landing::kKeepTemp;
  into.accept = [&](const upstream::Response& head) -> base::Result<std::string> {
    base::Log("Starting download...");
    auto [media, merr] = ParseMediaType(head.Header("Content-Disposition"));
    if (merr) return {{}, merr};
    filename = media.params["filename"];
    return {latest, {}};
  };
  auto got = upstream::DownloadToFile(client, std::move(request), into);
  using End = upstream::DownloadOutcome::End;
  switch (got.end) {
    case End::kDone:
      return std::nullopt;
    case End::kNoAnswer:
      if (got.err) return Failed("client:", got.err);
      return SyncResult{};
    case End::kNotOk:  // nothing to fetch now; nothing is logged
      return SyncResult{};
    case End::kRefused:
      return Failed("ParseMediaType:", got.err);
    case End::kOpenFailed:
      return Failed("os.Create(backuptmp):", got.err);
    case End::kFailed:
      break;
  }
  return Failed("copy:", got.err);
}

SyncResult DownloadDumpAndUploadGuarded(base::Env& env) {
  const store::Settings settings = store::ReadSettings(env);
  auto [client, cerr] = upstream::setupClient(settings.Host, settings);
  if (cerr) return Failed("setupClient:", cerr);
  const std::string old = base::JoinPaths({settings.Backuppath, kLatest});
  const std::string stamp = DumpStamp(old);
  // Fails exactly when the production console's address does not parse.
  auto [url, uerr] =
      upstream::DumpDownloadURL(settings.Host, settings.Apikey, settings.Backupkey, stamp);
  if (uerr) return Failed("Parse:", uerr);
  const std::string tmp = old + ".tmp";
  std::string filename;
  if (auto ended = DownloadDump(client, url, old, filename)) return *ended;

  base::SetFixedZone(kDumpZoneOffset);
  auto [when, terr] = ParseDumpStamp(filename, kDumpZoneOffset);
  if (terr) return Failed("ParseInLocation:", terr);
  env.clock.Sleep(std::chrono::seconds(1));
  const auto since_epoch = when.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  timespec times[2];
  times[0].tv_sec = secs.count();
  times[0].tv_nsec =
      long(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count());
  times[1] = times[0];
  static_cast<void>(::utimensat(AT_FDCWD, tmp.c_str(), times, 0));
  base::Log("Download...ok");

  if (base::Error err = UploadDump(env, tmp)) {
    ::unlink(tmp.c_str());
    return {SyncResult::Kind::kFailed, "UploadDump: " + err.text()};
  }
  // latest.dump must never name a dump that is not wholly on disk.
  if (base::Error err = base::SyncFile(tmp)) {
    ::unlink(tmp.c_str());
    return Failed("copy:", err);
  }
  // With no latest.dump (stamp "init") there is nothing to archive, so no "init.dump".
  if (base::Error err = Rotate(old, base::JoinPaths({settings.Backuppath, stamp + ".dump"}), tmp)) {
    return Failed("Rotate:", err);
  }
  base::Log("Uploaded...ok");
  return {SyncResult::Kind::kDone, ""};
}

SyncResult UploadOnpreDumpGuarded(base::Env& env) {
  const store::Settings settings = store::ReadSettings(env);
  const std::string local = base::JoinPaths({settings.Backuppath, kLocal});
  const std::string stamp = DumpStamp(local);
  if (stamp == "init") return {};
  if (base::Error err = UploadDump(env, local)) {
    return {SyncResult::Kind::kFailed, "UploadDump: " + err.text()};
  }
  const std::string latest = base::JoinPaths({settings.Backuppath, kLatest});
  if (base::Error err =
          Rotate(latest, base::JoinPaths({settings.Backuppath, stamp + ".dump"}), local)) {
    return Failed("Rotate:", err);
  }
  base::Log("Uploaded...ok");
  return {SyncResult::Kind::kDone, ""};
}

}  // namespace

std::string DumpStamp(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return "init";
  return base::FormatStamp(ModTime(st));
}

base::Result<base::SysTime> ParseDumpStamp(std::string_view text, int offset_seconds) {
  static constexpr std::string_view kLayout = "20060102150405";
  const std::string prefix = "parsing time " + Quote(text);
  auto cannot = [&](std::string_view rest,
                    std::string_view element) -> base::Result<base::SysTime> {
    return {{},
            base::Error(prefix + " as " + Quote(kLayout) + ": cannot parse " + Quote(rest) +
                        " as " + Quote(element))};
  };
  auto out_of_range = [&](const char* what) -> base::Result<base::SysTime> {
    return {{}, base::Error(prefix + ": " + what + " out of range")};
  };
  struct Element {
    std::size_t width;
    std::string_view layout;
  };
  static constexpr Element kElements[] = {{4, "2006"}, {2, "01"}, {2, "02"},
                                          {2, "15"},   {2, "04"}, {2, "05"}};
  int values[6] = {};
  std::string_view rest = text;
  for (int i = 0; i < 6; ++i) {
    const auto& e = kElements[i];
    if (rest.size() < e.width || !std::all_of(rest.begin(), rest.begin() + long(e.width),
                                              [](char c) { return c >= '0' && c <= '9'; })) {
      return cannot(rest, e.layout);
    }
    int v = 0;
    for (std::size_t k = 0; k < e.width; ++k) v = v * 10 + (rest[k] - '0');
    values[i] = v;
    rest.remove_prefix(e.width);
  }
  if (!rest.empty()) return {{}, base::Error(prefix + ": extra text: " + Quote(rest))};
  const auto [year, month, day, hour, minute, second] = values;
  if (month < 1 || month > 12) return out_of_range("month");
  if (hour > 23) return out_of_range("hour");
  if (minute > 59) return out_of_range("minute");
  if (second > 59) return out_of_range("second");
  auto t = base::FromCivil(year, month, day, hour, minute, second, offset_seconds);
  if (!t) {
    // A date that exists yet makes no time lies beyond the years the clock can count.
    const std::chrono::year_month_day date{std::chrono::year(year),
                                           std::chrono::month(unsigned(month)),
                                           std::chrono::day(unsigned(day))};
    return out_of_range(date.ok() ? "year" : "day");
  }
  return {*t, {}};
}

void AutoDelete(const store::Settings& settings) {
  struct Entry {
    std::string name;
    base::SysTime mtime;
  };
  std::vector<Entry> entries;
  if (DIR* dir = ::opendir(settings.Backuppath.empty() ? "." : settings.Backuppath.c_str())) {
    while (dirent* d = ::readdir(dir)) {
      std::string name = d->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // An entry that vanished meanwhile takes no part.
      if (::lstat(base::JoinPaths({settings.Backuppath, name}).c_str(), &st) != 0) continue;
      entries.push_back({std::move(name), ModTime(st)});
    }
    ::closedir(dir);
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
  int candidates = 0;
  for (const auto& e : entries) {
    const auto dot = e.name.rfind('.');
    const bool archived = dot != std::string::npos && e.name.substr(dot) == ".dump" &&
                          e.name != kLatest && e.name.size() == 19 && e.name.front() == '2';
    if (!archived) continue;
    if (++candidates <= kKeptArchives) continue;
    const std::string path = base::JoinPaths({settings.Backuppath, e.name});
    base::Stdout("Delete Dump file: " + path);
    static_cast<void>(::remove(path.c_str()));
  }
}

namespace {
std::optional<base::SysTime> LatestDumpTime(const store::Settings& settings) {
  struct stat st {};
  if (settings.Backuppath.empty() ||
      ::stat(base::JoinPaths({settings.Backuppath, kLatest}).c_str(), &st) != 0) {
    return std::nullopt;
  }
  return ModTime(st);
}
}  // namespace

std::optional<double> LatestDumpAgeHours(const store::Settings& settings, base::SysTime now) {
  auto at = LatestDumpTime(settings);
  if (!at) return std::nullopt;
  return std::chrono::duration<double, std::ratio<3600>>(now - *at).count();
}

base::HandlerResult GetLatestDump(base::Env& env, const base::Request&) {
  const store::Settings settings = store::ReadSettings(env);
  const base::SysTime now = env.clock.Now();
  base::Json answer = base::Json::object();
  auto at = LatestDumpTime(settings);
  if (!at) {
    answer["time"] = nullptr;
    answer["age_hours"] = nullptr;
    answer["stale"] = false;
  } else {
    const double hours = std::chrono::duration<double, std::ratio<3600>>(now - *at).count();
    answer["time"] = base::FormatRFC3339(base::InLocalZone(*at));
    answer["age_hours"] = hours < 0 ? 0 : static_cast<long long>(hours);
    answer["stale"] = hours > kStaleDumpHours;
  }
  return base::Response::Json(std::move(answer));
}

base::Error UploadDump(base::Env& env, const std::string& dumpfile) {
  base::Error result("upload stopped by a fault");
  base::ErrorRecover([&] { result = UploadDumpGuarded(env, dumpfile); });
  return result;
}

// A fault that stops a pass is a failed sync; the guard has logged its stack.
constexpr const char* kStoppedByFault = "stopped by a fault (see console.log)";

SyncResult DownloadDumpAndUpload(base::Env& env) {
  SyncResult result{SyncResult::Kind::kFailed, kStoppedByFault};
  base::ErrorRecover([&] { result = DownloadDumpAndUploadGuarded(env); });
  return Journal("cloud", result);
}

SyncResult UploadOnpreDump(base::Env& env) {
  SyncResult result{SyncResult::Kind::kFailed, kStoppedByFault};
  base::ErrorRecover([&] { result = UploadOnpreDumpGuarded(env); });
  return Journal("onpremises", result);
}

}  // namespace backup
