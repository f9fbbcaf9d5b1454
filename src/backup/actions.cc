// Backup and restore actions of the console.
#include <unistd.h>

#include <cerrno>

#include "backup/backup.h"
#include "backup/transfer.h"
#include "base/fault.h"
#include "base/file_stream.h"
#include "base/log.h"
#include "history/history.h"
#include "store/settings.h"
#include "store/status.h"
#include "upstream/client.h"
#include "upstream/endpoints.h"

namespace backup {
namespace {

using store::ClearProgressOnExit;

base::Error BackupDumpGuarded() {
  const store::Settings settings = store::ReadSettings();
  const std::string target = settings.FAHost();
  auto [client, cerr] = upstream::setupClient(target, settings);
  if (cerr) {
    base::Log("setupClient Error:", cerr, upstream::WithoutQuery(target));
    return cerr;
  }
  auto [parts, perr] = upstream::ParseAddress(target);
  if (perr) {
    base::Log("url.Parse Error:", perr, upstream::WithoutQuery(target));
    return perr;
  }
  const std::string key = settings.Fatype == "facloud" ? settings.Backupkey : "";
  auto [url, uerr] = upstream::BackupURL(target, key);
  if (uerr) {
    base::Log("url.Parse Error:", uerr, upstream::WithoutQuery(target));
    return uerr;
  }
  auto [request, rerr] = upstream::NewRequest("POST", url);
  if (rerr) {
    base::Log("NewRequest:", upstream::WithoutQuery(url));
    return rerr;
  }
  request.auth = upstream::AccessUserPass(settings, parts.hostport);
  request.limits = upstream::ForLargeTransfer();

  // The backup arrives under "<name>.tmp" and takes its name only when complete, so a
  // broken download never passes for a good backup.
  std::string final_path, tmp;
  enum class Stage { kWaiting, kDone, kWriting } stage = Stage::kWaiting;
  base::Error failed;
  base::FileSink sink;
  request.on_head = [&](const upstream::Response& head) {
    stage = Stage::kDone;
    if (head.status != 200) return false;  // no file, no log line
    const std::string name =
        settings.Fatype + "_" + base::FormatStamp(base::DefaultClock().Now()) + ".dump";
    final_path = internal::JoinPath(settings.Backuppath, name);
    tmp = final_path + ".tmp";
    if (base::Error err = sink.Open(tmp, 0666)) {
      base::Log(err.text());
      failed = err;
      return false;
    }
    stage = Stage::kWriting;
    return true;
  };
  request.write = [&sink](std::string_view bytes) { return sink.Write(bytes); };
  auto [answer, err] = upstream::Do(client, request);
  if (stage == Stage::kWaiting) {
    if (err) base::Log(err.text());
    return err;
  }
  if (stage != Stage::kWriting) return failed;
  base::Error copied = err ? err : sink.error();
  if (copied) {
    sink.Close();
  } else {
    copied = sink.Finish();
  }
  if (!copied && ::rename(tmp.c_str(), final_path.c_str()) != 0) {
    copied = base::PathError("rename", tmp, errno);
  }
  if (copied) {
    base::Log(sink.error() ? sink.error().text() : copied.text());
    ::unlink(tmp.c_str());
  }
  return {};
}

base::Error RestoreDumpGuarded() {
  const store::Settings settings = store::ReadSettings();
  auto [client, cerr] = upstream::setupClient(settings.FACloud, settings);
  if (cerr) return cerr;
  auto [parts, perr] = upstream::ParseAddress(settings.FACloud);
  if (perr) {
    base::Log(perr.text());
    return perr;
  }
  auto [url, uerr] = upstream::RestoreURL(settings.FACloud, settings.Backupkey);
  if (uerr) {
    base::Log(uerr.text());
    return uerr;
  }
  base::Log(upstream::WithoutQuery(url));
  auto [request, rerr] = upstream::NewRequest("POST", url);
  if (rerr) return rerr;
  request.auth = upstream::AccessUserPass(settings, parts.hostport);
  // The server may load a whole backup before it answers.
  request.limits = upstream::ForLargeTransfer();
  // The answer is closed unread: only that it came matters.
  bool answered = false;
  request.on_head = [&answered](const upstream::Response&) {
    answered = true;
    return false;
  };
  auto [answer, err] = upstream::Do(client, request);
  if (err && !answered) {
    base::Log(err.text());
    return err;
  }
  return {};
}

base::HandlerResult PostBackup() {
  if (base::Error err = store::ProgressMessage(kBackupMessage)) return err;
  ClearProgressOnExit clear_progress;
  history::NoteOutcome(BackupDump());
  return base::Response{};
}

}  // namespace

base::Error BackupDump() {
  base::Error result;
  base::ErrorRecover([&] { result = BackupDumpGuarded(); });
  return result;
}

base::Error RestoreDump() {
  base::Error result;
  base::ErrorRecover([&] { result = RestoreDumpGuarded(); });
  return result;
}

base::HandlerResult PostBackupFACloud(const base::Request&) { return PostBackup(); }

base::HandlerResult PostBackupFALocal(const base::Request&) { return PostBackup(); }

base::HandlerResult PostRestoreFACloud(const base::Request&) {
  if (base::Error err = store::ProgressMessage(kRestoreMessage)) return err;
  ClearProgressOnExit clear_progress;
  history::NoteOutcome(RestoreDump());
  // Recorded whatever the load gave; unreadable settings end the request as a fault.
  static_cast<void>(store::UpdateSettings(
      [](store::Settings& s) { s.LastFACloud = base::FormatDisplay(base::DefaultClock().Now()); }));
  return base::Response{};
}

}  // namespace backup
