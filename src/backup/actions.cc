// Backup and restore actions of the console.
#include <unistd.h>

#include <cerrno>

#include "backup/backup.h"
#include "backup/transfer.h"
#include "base/fault.h"
#include "base/file_stream.h"
#include "base/log.h"
#include "store/settings.h"
#include "store/status.h"
#include "upstream/client.h"
#include "upstream/endpoints.h"

namespace backup {
namespace {

using store::ClearProgressOnExit;

// Reasons shown by the console when a first-aid server answers with another status than 200.
constexpr const char* kBackupRefused =
    "応急措置サーバーがバックアップを返しませんでした（応答 %d）";
constexpr const char* kRestoreRefused =
    "クラウド応急措置サーバーがバックアップから反映できませんでした（応答 %d）";

base::Error BackupDumpGuarded(base::Env& env) {
  const store::Settings settings = store::ReadSettings(env);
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
  int answered_status = 0;
  base::Error failed;
  base::FileSink sink;
  request.on_head = [&](const upstream::Response& head) {
    stage = Stage::kDone;
    answered_status = head.status;
    if (head.status != 200) return false;  // no file, no log line
    const std::string name = settings.Fatype + "_" + base::FormatStamp(env.clock.Now()) + ".dump";
    auto in_folder = internal::FileInFolder(settings.Backuppath, name);
    if (in_folder.err) {
      base::Log(in_folder.err.text());
      failed = in_folder.err;
      return false;
    }
    final_path = in_folder.value;
    tmp = final_path + ".tmp";
    if (base::Error err = sink.Open(tmp, 0600)) {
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
    if (!err) err = base::Error("no answer from " + upstream::WithoutQuery(target));
    base::Log(err.text());
    return err;
  }
  if (stage != Stage::kWriting) {
    if (failed) return failed;
    return base::Error(base::Format(kBackupRefused, answered_status));
  }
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
    // A failed write makes the transfer fail too; the write is the cause worth showing.
    if (sink.error()) copied = sink.error();
    base::Log(copied.text());
    ::unlink(tmp.c_str());
    return copied;
  }
  return {};
}

base::Error RestoreDumpGuarded(base::Env& env) {
  const store::Settings settings = store::ReadSettings(env);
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
  // The answer is closed unread: only its status matters.
  int answered_status = 0;
  request.on_head = [&answered_status](const upstream::Response& head) {
    answered_status = head.status;
    return false;
  };
  auto [answer, err] = upstream::Do(client, request);
  if (err && answered_status == 0) {
    base::Log(err.text());
    return err;
  }
  if (answered_status != 200) return base::Error(base::Format(kRestoreRefused, answered_status));
  return {};
}

base::HandlerResult PostBackup(base::Env& env) {
  if (base::Error err = store::ProgressMessage(env, kBackupMessage)) return err;
  ClearProgressOnExit clear_progress(env);
  if (base::Error err = BackupDump(env)) return err;
  return base::Response{};
}

}  // namespace

base::Error BackupDump(base::Env& env) {
  return base::RecoverError([&env] { return BackupDumpGuarded(env); });
}

base::Error RestoreDump(base::Env& env) {
  return base::RecoverError([&env] { return RestoreDumpGuarded(env); });
}

base::HandlerResult PostBackupFACloud(base::Env& env, const base::Request&) {
  return PostBackup(env);
}

base::HandlerResult PostBackupFALocal(base::Env& env, const base::Request&) {
  return PostBackup(env);
}

base::HandlerResult PostRestoreFACloud(base::Env& env, const base::Request&) {
  if (base::Error err = store::ProgressMessage(env, kRestoreMessage)) return err;
  ClearProgressOnExit clear_progress(env);
  if (base::Error err = RestoreDump(env)) return err;
  // Recorded only for a load the server confirmed; unreadable settings end the request as a
  // fault.
  static_cast<void>(store::UpdateSettings(
      env, [&env](store::Settings& s) { s.LastFACloud = base::FormatDisplay(env.clock.Now()); }));
  return base::Response{};
}

}  // namespace backup
