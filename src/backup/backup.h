// Backups of the first-aid servers, the hourly maintenance loop and the dump files of the
// backup folder.
//
// Backup folder names
//   "latest.dump"        the newest dump on this PC; its modification time is its own time
//   "latest.dump.tmp"    a dump being downloaded
//   "latest.dump.local"  the on-premises dump, placed from outside, waiting for upload
//   "<stamp>.dump"       an archived dump: a former latest.dump (stamp: 14 digits)
//   "<fatype>_<stamp>.dump"  a backup of a first-aid server; ".tmp" appended while it arrives
// The folder is shared without a lock with the status probe's listing and the local rebuild
// (which reads latest.dump). A dump is never held in memory whole: every transfer streams
// between the answer or the request and a file.
//
// Tasks: the three handlers run on the HTTP server's request tasks; everything of the hourly
// loop runs only on the loop's task. Key values never reach a log line: every address that
// is logged is printed without its query.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"
#include "base/http.h"
#include "store/settings.h"
#include "store/status.h"

namespace backup {

// --- Backup and restore actions ------------------------------------------------------------

inline constexpr const char* kBackupMessage = "バックアップを作成中";
inline constexpr const char* kRestoreMessage = "最新のバックアップから反映中";

// Takes a backup of the first-aid server in use (Settings::FAHost): POST /dorvik/backup with
// the backup key when Fatype is "facloud" (else an empty key) and the server's account. A 200
// answer is stored as "<Fatype>_<stamp>.dump" in the backup folder, the stamp taken from
// the Env's clock when the answer arrives. The body goes into "<name>.tmp" first and is
// renamed only when complete; a broken download removes the partial file and logs the error
// text. Any other status: no file, no log line. Gives an error (the reason the console
// shows) whenever no whole backup file was stored: another status than 200, a transport
// failure, a file that cannot be made or written. Runs under the fault guard; a caught
// fault is given back as an error with its message (base::RecoverError).
base::Error BackupDump(base::Env& env);

// Asks the cloud first-aid server to load its newest backup: POST /dorvik/restore with the
// backup key and FACloud's account. Gives an error unless the server answered 200 (the body
// is not read). Runs under the fault guard like BackupDump.
base::Error RestoreDump(base::Env& env);

// POST /action/backupfacloud and /action/backupfalocal: both back up FAHost (BackupDump)
// behind the progress message kBackupMessage; BackupDump's error is the answer (500).
base::HandlerResult PostBackupFACloud(base::Env& env, const base::Request& req);
base::HandlerResult PostBackupFALocal(base::Env& env, const base::Request& req);
// POST /action/restorefacloud: RestoreDump behind kRestoreMessage. When it failed, its error
// is the answer (500) and LastFACloud stays; otherwise LastFACloud = now
// (the Env's clock, display stamp) with a field update.
base::HandlerResult PostRestoreFACloud(base::Env& env, const base::Request& req);

// --- Dump files ----------------------------------------------------------------------------

// UTC+9, the zone the consoles stamp their dumps in; installed process-wide at each download.
inline constexpr int kDumpZoneOffset = 9 * 3600;

// The dump stamp (YYYYMMDDhhmmss, process-wide zone) of the file's modification time; "init"
// when the file cannot be examined.
std::string DumpStamp(const std::string& name);

// Parses a 14-digit dump stamp at the given offset east of UTC. Errors read as
// 'parsing time "<text>" ...'.
base::Result<base::SysTime> ParseDumpStamp(std::string_view text, int offset_seconds);

// A header value parsed as a media type (or disposition) with parameters: the type in lower
// case, parameter names in lower case, quoted values unquoted. Errors read "mime: ...".
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
base::Result<MediaType> ParseMediaType(std::string_view value);

// Prunes archived dumps: names of exactly 19 characters that start with "2" and end in
// ".dump" (never "latest.dump"), newest first by modification time; the 13 newest stay and
// each older one is deleted after "Delete Dump file: <path>" on standard output. Every other
// entry is left alone. A missing folder prunes nothing.
void AutoDelete(const store::Settings& settings);

// latest.dump older than this many hours is stale: the hourly sync has not brought a new one.
inline constexpr double kStaleDumpHours = 26;

// The age of latest.dump in the backup folder at `now`, in hours; nothing when there is none.
std::optional<double> LatestDumpAgeHours(const store::Settings& settings, base::SysTime now);

// GET /latestdump: {"time":<RFC 3339 of latest.dump's modification time>,"age_hours":<whole
// hours>,"stale":<older than kStaleDumpHours>}, or {"time":null,...} without a latest.dump.
base::HandlerResult GetLatestDump(base::Env& env, const base::Request& req);

// --- The hourly loop -----------------------------------------------------------------------

inline constexpr auto kFirstPassDelay = std::chrono::seconds(25);
inline constexpr auto kBusyRecheck = std::chrono::seconds(5);
inline constexpr auto kPassInterval = std::chrono::seconds(3600);
// How often a fresh installation looks for its first settings.json.
inline constexpr auto kSettingsRecheck = std::chrono::seconds(20);

// Sends one dump file to the cloud first-aid server as a chunked POST with FACloud's account.
// Any answer counts as accepted (its body is read and dropped). Logs "UploadDump  start"
// first; a failure is logged and returned; a caught fault is a failure too.
base::Error UploadDump(base::Env& env, const std::string& dumpfile);

// How one sync pass went. kNothing: no dump to move (nothing newer to fetch, no
// latest.dump.local). kFailed carries the reason, as the process log shows it. A pass that
// moved a dump or failed writes a "sync" history entry (path "cloud" or "onpremises").
struct SyncResult {
  enum class Kind { kNothing, kDone, kFailed };
  Kind kind = Kind::kNothing;
  std::string reason;
};

// The cloud path, one pass: downloads the newest dump of the production console into
// latest.dump.tmp (asking with the stamp of latest.dump), installs the dump zone, dates the
// file by the "filename" of its Content-Disposition, uploads it and rotates it into
// latest.dump (the former one archived under its own stamp). A failed upload deletes the
// tmp file and leaves latest.dump as it was, and so does a failed download. The Env's clock
// gives the one-second wait before the file is dated. Failures are logged; faults are caught
// (and count as a failure).
SyncResult DownloadDumpAndUpload(base::Env& env);

// The on-premises path, one pass: uploads latest.dump.local when it exists, then archives
// latest.dump under the stamp of latest.dump.local and renames latest.dump.local to
// latest.dump. Faults are caught (and count as a failure).
SyncResult UploadOnpreDump(base::Env& env);

// What a pass calls besides this module; tests stand in for them.
struct Passes {
  std::function<store::Status()> CheckStatus;  // the full status probe
  std::function<void()> DownloadUpdate;        // the self-update check
  std::function<void()> AutoFalocalUpdate;     // the automatic rebuild check
};
// monitor::CheckStatus, and the checks of an update::Updater and a vm::Actions that the
// returned passes own, all in `env`.
Passes DefaultPasses(base::Env& env);

// One life of the loop under the fault guard, waiting on the Env's clock: waits 25 s, then
// for ever: waits in 5-second steps while the Env's Processing flag is above zero, runs a pass,
// waits an hour. While settings.json does not exist yet a pass does nothing: it logs once
// (store::WaitingForSettings) and looks again every kSettingsRecheck (keep_going() is asked
// before each wait). A pass reads the
// settings; Host outside the cloud runs the on-premises path, in the cloud a full probe and,
// when ServerStatus and BackupdirExists are both "ok", the cloud path; then pruning when
// AutoDelete is on, the self-update check and the automatic rebuild check. Returns after a
// caught fault, or when keep_going() says no after a pass (tests).
void DownloadTimerMain(
    base::Env& env, const Passes& passes,
    const std::function<bool()>& keep_going = [] { return true; });

// The loop's task body: DownloadTimerMain with DefaultPasses again after each caught fault,
// for ever.
[[noreturn]] void DownloadTimer(base::Env& env);

}  // namespace backup
