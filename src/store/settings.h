// The user's configuration, settings.json beside the executable (store::BasePath).
//
// Settings are never cached: every user reads the file afresh. settings.json is only ever
// replaced whole (base::ReplaceFile), so readers that take no lock see the old or the new
// document. Writers serialise on translock().
#pragma once

#include <functional>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json_fwd.h"
#include "base/mutex.h"

namespace store {

struct Settings {
  std::string Host;
  std::string Apikey;
  std::string Backupkey;
  std::string Backuppath;
  bool AutoDelete = false;
  std::string User;
  std::string Pass;
  std::string Cert;
  std::string Certpass;
  std::string SelfCert;
  std::string SelfCertpass;
  std::string SelfCa;
  std::string Fatype;
  std::string FACloud;
  std::string FALocal;
  long long VMMemory = 0;   // gigabytes
  long long VMStorage = 0;  // gigabytes
  std::string LastFACloud;  // "YYYY/MM/DD hh:mm:ss" local time, "" when never
  std::string LastFALocal;
  std::string Dorvikmode;  // "normal", "emergency" or "recovery"

  // The first-aid server in use: FACloud when Fatype is exactly "facloud", else FALocal.
  const std::string& FAHost() const;

  bool operator==(const Settings&) const = default;
};

// The process-wide lock over settings.json and status.json transactions. Not re-entrant.
// Lock order: translock before the event hub's messageMutex.
base::Mutex& translock();

// The record as settings.json holds it: keys in field order, "autodelete" left out when
// false, "selfcert"/"selfcertpass"/"selfca"/"dorvikmode" when empty, "vmmemory"/"vmstorage"
// when 0.
base::Json ToJson(const Settings& s);
// Decodes an object as ReadSettings does (no "normal" default applied here).
base::Error FromJson(const base::Json& object, Settings& out);

// The value checks a posted record must pass: `Fatype` is "", "facloud" or "falocal" (it
// names backup files), `VMMemory` and `VMStorage` lie within 0 to 1024 gigabytes. The
// error names the key and the allowed values.
base::Error CheckValues(const Settings& s);

// Reads settings.json. Dorvikmode is never empty afterwards ("normal"). Logs and raises a
// fault when the file cannot be read or decoded. Takes no lock.
Settings ReadSettings(base::Env& env);

// Writes the record to settings.json (mode 0600 whatever mode it had) and broadcasts a
// "settings" event.
// Takes translock; the caller must not hold it.
base::Error SaveSettings(base::Env& env, const Settings& s) EXCLUDES(translock());

// A field update: under translock, reads the stored settings, lets `change` edit them and
// saves the whole record, so no posted change can fall between read and save. A fault from
// ReadSettings passes through (with the lock released).
base::Error UpdateSettings(base::Env& env, const std::function<void(Settings&)>& change)
    EXCLUDES(translock());

// What a fresh installation answers until the console's settings page saves settings.json.
inline constexpr const char* kNoSettingsYet =
    "まだ設定が登録されていません。設定画面で接続先などを登録してください。";

// Whether settings.json exists (a fresh installation has none). Logs nothing. A file that
// exists but cannot be read counts as existing, so its reader still faults.
bool SettingsExist(base::Env& env);

// For the background tasks: true while settings.json does not exist. The first call that
// finds it missing logs one line; the next line comes only after settings existed again.
bool WaitingForSettings(base::Env& env);

// Wraps an action handler: without settings.json it answers kNoSettingsYet as its error and
// runs nothing; otherwise it runs `handler`.
base::Handler NeedsSettings(base::Env& env, base::Handler handler);

// GET /settings: the stored record (ReadSettings; a fault ends the request), or 404 with
// kNoSettingsYet as a JSON text while settings.json does not exist.
base::HandlerResult GetSettings(base::Env& env, const base::Request& req);
// POST /settings: stores the posted object with sorted keys, unknown keys kept, when its
// values pass CheckValues. Holds translock from after the body has been read until the
// answer has been written.
base::HandlerResult PostSettings(base::Env& env, const base::Request& req);

}  // namespace store
