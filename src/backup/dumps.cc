// Dump synchronisation: the cloud path, the on-premises path, the upload, stamps, pruning.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "backup/backup.h"
#include "backup/transfer.h"
#include "base/fault.h"
#include "base/file_stream.h"
#include "base/files.h"
#include "base/log.h"
#include "store/settings.h"
#include "upstream/client.h"
#include "upstream/cloud.h"
#include "upstream/endpoints.h"

namespace backup {
namespace {

using internal::JoinPath;

constexpr const char* kLatest = "latest.dump";
constexpr const char* kLocal = "latest.dump.local";
constexpr int kKeptArchives = 13;

base::SysTime ModTime(const struct stat& st) { return base::ToSysTime(st.st_mtim); }

// Rotation: moves latest.dump aside as `archive` (never over an existing file), then puts
// `fresh` in its place. False when latest.dump is there but cannot be moved aside: then
// nothing has moved and the reason is logged. A latest.dump that is missing is no failure.
bool Rotate(const std::string& latest, const std::string& archive, const std::string& fresh) {
  struct stat st {};
  const bool had_latest = ::lstat(latest.c_str(), &st) == 0;
  if (had_latest) {
    if (base::Error err = base::RenameNoReplace(latest, archive)) {
      base::Log("Rotate: latest.dump is kept:", err);
      return false;
    }
  }
  if (::rename(fresh.c_str(), latest.c_str()) != 0) {
    base::Log("Rotate:", base::PathError("rename", fresh, errno));
    // The archived dump is the newest whole one this folder has: it takes its name back.
    if (had_latest) static_cast<void>(base::RenameNoReplace(archive, latest));
    return false;
  }
  return true;
}

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

base::Error UploadDumpGuarded(const std::string& dumpfile) {
  base::Log("UploadDump  start");
  const store::Settings settings = store::ReadSettings();
  auto [client, cerr] = upstream::setupClient(settings.FACloud, settings);
  if (cerr) {
    base::Log("setupClient error:", cerr);
    return cerr;
  }
  auto [parts, perr] = upstream::ParseAddress(settings.FACloud);
  if (perr) {
    base::Log("url.Pars:", perr);
    return perr;
  }
  base::FileSource source;
  if (base::Error err = source.Open(dumpfile)) {
    base::Log("os.Open:", err);
    return err;
  }
  auto [url, uerr] = upstream::UploadURL(settings.FACloud, settings.Backupkey);
  if (uerr) {
    base::Log("NewRequest:", uerr);
    return uerr;
  }
  auto [request, rerr] = upstream::NewRequest("POST", url);
  if (rerr) {
    base::Log("NewRequest:", rerr);
    return rerr;
  }
  // Streamed from the file without an announced length: chunked, no content type.
  request.read = [&source](char* buffer, std::size_t size) { return source.Read(buffer, size); };
  request.auth = upstream::AccessUserPass(settings, parts.hostport);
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

// The download of the cloud path: steps from the GET to the complete tmp file. Gives
// whether the pass goes on; `filename` is the Content-Disposition's "filename".
bool DownloadDump(const upstream::Client& client, const std::string& url, const std::string& tmp,
                  std::string& filename) {
  auto [request, rerr] = upstream::NewRequest("GET", url);
  if (rerr) {
    base::Log("client:", rerr);
    return false;
  }
  request.limits = upstream::ForLargeTransfer();

  enum class Stage { kWaiting, kDone, kWriting } stage = Stage::kWaiting;
  base::FileSink sink;
  request.on_head = [&](const upstream::Response& head) {
    stage = Stage::kDone;
    if (head.status != 200) return false;  // nothing to fetch now; nothing is logged
    base::Log("Starting download...");
    auto [media, merr] = ParseMediaType(head.Header("Content-Disposition"));
    if (merr) {
      base::Log("ParseMediaType:", merr);
      return false;
    }
    filename = media.params["filename"];
    if (base::Error err = sink.Open(tmp, 0600)) {
      base::Log("os.Create(backuptmp):", err);
      return false;
    }
    stage = Stage::kWriting;
    return true;
  };
  request.write = [&sink](std::string_view bytes) { return sink.Write(bytes); };
  auto [answer, err] = upstream::Do(client, request);
  if (stage == Stage::kWaiting) {
    if (err) base::Log("client:", err);
    return false;
  }
  if (stage != Stage::kWriting) return false;
  if (err || sink.error()) {
    // The partial tmp file stays; the next download empties it.
    base::Log("copy:", sink.error() ? sink.error() : err);
    return false;
  }
  // Made durable only before it takes the name latest.dump, so the flush overlaps the upload.
  if (base::Error ferr = sink.CloseStartingWriteback()) {
    base::Log("copy:", ferr);
    return false;
  }
  return true;
}

void DownloadDumpAndUploadGuarded(base::Clock& clock) {
  const store::Settings settings = store::ReadSettings();
  auto [client, cerr] = upstream::setupClient(settings.Host, settings);
  if (cerr) {
    base::Log("setupClient:", cerr);
    return;
  }
  const std::string console = upstream::ProductionConsole(settings.Host);
  if (auto [parts, perr] = upstream::ParseAddress(console); perr) {
    base::Log("Parse:", perr);
    return;
  }
  const std::string old = JoinPath(settings.Backuppath, kLatest);
  const std::string stamp = DumpStamp(old);
  auto [url, uerr] =
      upstream::DumpDownloadURL(settings.Host, settings.Apikey, settings.Backupkey, stamp);
  if (uerr) {
    base::Log("Parse:", uerr);
    return;
  }
  const std::string tmp = old + ".tmp";
  std::string filename;
  if (!DownloadDump(client, url, tmp, filename)) return;

  base::SetFixedZone(kDumpZoneOffset);
  auto [when, terr] = ParseDumpStamp(filename, kDumpZoneOffset);
  if (terr) {
    base::Log("ParseInLocation:", terr);
    return;
  }
  clock.Sleep(std::chrono::seconds(1));
  const auto since_epoch = when.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  timespec times[2];
  times[0].tv_sec = secs.count();
  times[0].tv_nsec =
      long(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count());
  times[1] = times[0];
  static_cast<void>(::utimensat(AT_FDCWD, tmp.c_str(), times, 0));
  base::Log("Download...ok");

  if (UploadDump(tmp)) {
    ::unlink(tmp.c_str());
    return;
  }
  // latest.dump must never name a dump that is not wholly on disk.
  if (base::Error err = base::SyncFile(tmp)) {
    base::Log("copy:", err);
    ::unlink(tmp.c_str());
    return;
  }
  // With no latest.dump (stamp "init") there is nothing to archive, so no "init.dump".
  if (!Rotate(old, JoinPath(settings.Backuppath, stamp + ".dump"), tmp)) return;
  base::Log("Uploaded...ok");
}

void UploadOnpreDumpGuarded() {
  const store::Settings settings = store::ReadSettings();
  const std::string local = JoinPath(settings.Backuppath, kLocal);
  const std::string stamp = DumpStamp(local);
  if (stamp == "init") return;
  if (UploadDump(local)) return;
  const std::string latest = JoinPath(settings.Backuppath, kLatest);
  if (!Rotate(latest, JoinPath(settings.Backuppath, stamp + ".dump"), local)) return;
  base::Log("Uploaded...ok");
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

void AutoDelete(store::Settings settings) {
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
      if (::lstat(JoinPath(settings.Backuppath, name).c_str(), &st) != 0) continue;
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
    const std::string path = JoinPath(settings.Backuppath, e.name);
    base::Stdout("Delete Dump file: " + path);
    static_cast<void>(::remove(path.c_str()));
  }
}

base::Error UploadDump(const std::string& dumpfile) {
  base::Error result("upload stopped by a fault");
  base::ErrorRecover([&] { result = UploadDumpGuarded(dumpfile); });
  return result;
}

void DownloadDumpAndUpload(base::Clock& clock) {
  base::ErrorRecover([&] { DownloadDumpAndUploadGuarded(clock); });
}

void UploadOnpreDump() { base::ErrorRecover(UploadOnpreDumpGuarded); }

}  // namespace backup
