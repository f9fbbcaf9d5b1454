// Backup and restore actions of the console.
#include "backup/backup.h"
#include "backup/transfer.h"
#include "base/fault.h"
#include "base/log.h"
#include "store/settings.h"
#include "store/status.h"
#include "upstream/client.h"
#include "upstream/download.h"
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
  const std::string key = settings.Fatype == "facloud" ? settings.Backupkey : "";
  // Fails exactly when the target does not parse.
  auto [url, uerr] = upstream::BackupURL(target, key);
  if (uerr) {
    base::Log("url.Parse Error:", uerr, upstream::WithoutQuery(target));
    return uerr;
  }
  auto [request, rerr] = upstream::NewServerRequest("POST", url, target, settings);
  if (rerr) {
    base::Log("NewRequest:", upstream::WithoutQuery(url));
    return rerr;
  }
  request.limits = upstream::ForLargeTransfer();

  // The backup is named after the moment its answer arrived.
  upstream::DownloadTarget into;
  into.files = &env.files;
  into.accept = [&settings, &env](const upstream::Response&) {
    const std::string name = settings.Fatype + "_" + base::FormatStamp(env.clock.Now()) + ".dump";
    auto in_folder = internal::FileInFolder(settings.Backuppath, name);
    if (in_folder.err) base::Log(in_folder.err.text());
    return in_folder;
  };
  auto got = upstream::DownloadToFile(client, std::move(request), into);
  using End = upstream::DownloadOutcome::End;
  switch (got.end) {
    case End::kDone:
      return {};
    case End::kNotOk:  // no file, no log line
      return base::Error(base::Format(kBackupRefused, got.status));
    case End::kRefused:  // logged when refused
      return got.err;
    case End::kNoAnswer:
      if (!got.err) got.err = base::Error("no answer from " + upstream::WithoutQuery(target));
      break;
    case End::kOpenFailed:
    case End::kFailed:
      break;
  }
  base::Log(got.err.text());
  return got.err;
}

base::Error RestoreDumpGuarded(base::Env& env) {
  const store::Settings settings = store::ReadSettings(env);
  auto [client, cerr] = upstream::setupClient(settings.FACloud, settings);
  if (cerr) return cerr;
  // Fails exactly when FACloud does not parse.
  auto [url, uerr] = upstream::RestoreURL(settings.FACloud, settings.Backupkey);
  if (uerr) {
    base::Log(uerr.text());
    return uerr;
  }
  base::Log(upstream::WithoutQuery(url));
  auto [request, rerr] = upstream::NewServerRequest("POST", url, settings.FACloud, settings);
  if (rerr) return rerr;
  // The server may load a whole backup before it answers.
  request.limits = upstream::ForLargeTransfer();
  // The answer is closed unread: only its status matters.
  long answered_status = 0;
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
