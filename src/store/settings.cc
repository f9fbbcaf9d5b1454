/*
 * Reads, checks and writes settings.json and serves it over HTTP. Decoding goes through the setter
 * table from Table, and encoding through ToJson. Writes happen in SaveSettingsLocked or
 * PostSettings while translock is held, and each successful write broadcasts a "settings" event.
 * SettingsExist, WaitingForSettings and NeedsSettings let a fresh installation without the file
 * answer or wait instead of faulting in ReadSettings.
 */
#include "store/settings.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "base/fault.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "events/events.h"
#include "history/history.h"
#include "store/fields.h"
#include "store/paths.h"

namespace store {
namespace {

constexpr mode_t kSettingsMode = 0600;

// Each setter writes into s by reference, so the table is usable only while s lives. The keys are
// the lower-case names ToJson writes, and Decode also accepts other letter cases of them.
std::vector<fields::Field> Table(Settings& s) {
  using namespace fields;
  return {
      {"host", Text("host", s.Host)},
      {"apikey", Text("apikey", s.Apikey)},
      {"backupkey", Text("backupkey", s.Backupkey)},
      {"backuppath", Text("backuppath", s.Backuppath)},
      {"autodelete", Bool("autodelete", s.AutoDelete)},
      {"user", Text("user", s.User)},
      {"pass", Text("pass", s.Pass)},
      {"cert", Text("cert", s.Cert)},
      {"certpass", Text("certpass", s.Certpass)},
      {"selfcert", Text("selfcert", s.SelfCert)},
      {"selfcertpass", Text("selfcertpass", s.SelfCertpass)},
      {"selfca", Text("selfca", s.SelfCa)},
      {"fatype", Text("fatype", s.Fatype)},
      {"facloud", Text("facloud", s.FACloud)},
      {"falocal", Text("falocal", s.FALocal)},
      {"vmmemory", Int64("vmmemory", s.VMMemory)},
      {"vmstorage", Int64("vmstorage", s.VMStorage)},
      {"lastfacloud", Text("lastfacloud", s.LastFACloud)},
      {"lastfalocal", Text("lastfalocal", s.LastFALocal)},
      {"dorvikmode", Text("dorvikmode", s.Dorvikmode)},
  };
}

// Writes the record; the caller holds translock.
base::Error SaveSettingsLocked(base::Env& env, const Settings& record) REQUIRES(translock()) {
  // The event is sent only after the file was replaced; a failed write is logged and returned with
  // no event.
  base::Json json = ToJson(record);
  if (base::Error err =
          base::ReplaceFile(env.files, BasePath(env, "settings.json"), base::WriteJson(json) + "\n",
                            kSettingsMode, base::ExistingMode::kReplace)) {
    base::Log(err.text());
    return err;
  }
  events::sendMessage("settings", json);
  return {};
}

// The mode stored now ("normal" when unset); "" when settings.json cannot be read, as before
// the first save. Read without BasePath's "is not found" line. Caller holds translock.
std::string StoredMode(base::Env& env) REQUIRES(translock()) {
  // The path is built from ExecutableDir rather than BasePath so a missing file is not logged. A
  // file that is unreadable, not JSON or holding a wrong-kind value gives "", which PostSettings
  // treats as no earlier mode.
  auto [text, err] = base::ReadFile(ExecutableDir(env) + "/settings.json");
  if (err) return "";
  base::Json json = base::ParseJson(text);
  Settings s;
  if (json.is_discarded() || FromJson(json, s)) return "";
  return s.Dorvikmode.empty() ? "normal" : s.Dorvikmode;
}

// Set once the missing settings.json has been logged; cleared when it exists again.
std::atomic<bool> g_waiting_logged{false};

// Holds translock from the handler until the server has written the answer.
struct LockHold {
  // Owns the lock. PostSettings stores the holder in its response, so the lock is released when
  // the response drops it.
  std::unique_lock<base::Mutex> lock;
};

}  // namespace

const std::string& Settings::FAHost() const { return Fatype == "facloud" ? FACloud : FALocal; }

base::Mutex& translock() {
  static base::Mutex mu;
  return mu;
}

base::Json ToJson(const Settings& s) {
  base::Json j = base::Json::object();
  j["host"] = s.Host;
  j["apikey"] = s.Apikey;
  j["backupkey"] = s.Backupkey;
  j["backuppath"] = s.Backuppath;
  // Omitted keys decode back to the Settings defaults (false, "" or 0), so a record survives a
  // ToJson and FromJson round trip unchanged.
  if (s.AutoDelete) j["autodelete"] = true;
  j["user"] = s.User;
  j["pass"] = s.Pass;
  j["cert"] = s.Cert;
  j["certpass"] = s.Certpass;
  if (!s.SelfCert.empty()) j["selfcert"] = s.SelfCert;
  if (!s.SelfCertpass.empty()) j["selfcertpass"] = s.SelfCertpass;
  if (!s.SelfCa.empty()) j["selfca"] = s.SelfCa;
  j["fatype"] = s.Fatype;
  j["facloud"] = s.FACloud;
  j["falocal"] = s.FALocal;
  if (s.VMMemory != 0) j["vmmemory"] = s.VMMemory;
  if (s.VMStorage != 0) j["vmstorage"] = s.VMStorage;
  j["lastfacloud"] = s.LastFACloud;
  j["lastfalocal"] = s.LastFALocal;
  if (!s.Dorvikmode.empty()) j["dorvikmode"] = s.Dorvikmode;
  return j;
}

base::Error CheckValues(const Settings& s) {
  if (!s.Fatype.empty() && s.Fatype != "facloud" && s.Fatype != "falocal") {
    return base::Error("invalid fatype: must be \"\", \"facloud\" or \"falocal\"");
  }
  constexpr long long kMaxGigabytes = 1024;
  // vmmemory is checked first, so when both are out of range only its error is returned. For
  // example, 2048 gives "invalid vmmemory: must be 0 to 1024 (gigabytes)", while 0 and 1024 pass.
  for (const auto& [key, value] : {std::pair{"vmmemory", s.VMMemory}, {"vmstorage", s.VMStorage}}) {
    if (value < 0 || value > kMaxGigabytes) {
      return base::Error(std::string("invalid ") + key + ": must be 0 to 1024 (gigabytes)");
    }
  }
  return {};
}

base::Error FromJson(const base::Json& object, Settings& out) {
  if (!object.is_object()) {
    return base::Error("json: cannot unmarshal " + fields::KindOf(object) +
                       " into settings object");
  }
  // Fields the object does not name, or names with null, keep their values in out.
  return fields::Decode(object, Table(out));
}

Settings ReadSettings(base::Env& env) {
  auto [text, err] = base::ReadFile(BasePath(env, "settings.json"));
  Settings s;
  // A read error, unparsable text or any wrong-kind value all end in the same log line and fault,
  // even though Decode has filled the other fields.
  if (!err) {
    base::Json json = base::ParseJson(text);
    if (json.is_discarded()) {
      err = base::Error("invalid character in settings.json: not a JSON document");
    } else {
      err = FromJson(json, s);
    }
  }
  if (err) {
    base::Log(err.text());
    base::RaiseFault(err.text());
  }
  // The default is applied only here, after decoding, so saving a record read from a file without
  // dorvikmode writes "normal".
  if (s.Dorvikmode.empty()) s.Dorvikmode = "normal";
  return s;
}

base::Error SaveSettings(base::Env& env, const Settings& s) {
  base::MutexLock lock(translock());
  return SaveSettingsLocked(env, s);
}

base::Error UpdateSettings(base::Env& env, const std::function<void(Settings&)>& change) {
  base::MutexLock lock(translock());
  // change must not call SaveSettings or UpdateSettings, because translock is already held here
  // and is not re-entrant.
  Settings s = ReadSettings(env);
  change(s);
  return SaveSettingsLocked(env, s);
}

bool SettingsExist(base::Env& env) {
  struct stat st {};
  if (::stat(QuietPath(env, "settings.json").c_str(), &st) == 0) return true;
  // ENOENT and ENOTDIR mean absent; any other stat failure, such as EACCES, counts as present.
  return errno != ENOENT && errno != ENOTDIR;
}

bool WaitingForSettings(base::Env& env) {
  if (SettingsExist(env)) {
    g_waiting_logged.store(false);
    return false;
  }
  // exchange makes the test and the set one step, so concurrent callers log the line at most once.
  if (!g_waiting_logged.exchange(true)) {
    base::Log("no settings.json yet: probes and hourly passes wait until the settings are saved");
  }
  return true;
}

base::Handler NeedsSettings(base::Env& env, base::Handler handler) {
  // The lambda keeps env by reference, so env must outlive the handler. The check runs on each
  // request.
  return [&env, handler = std::move(handler)](const base::Request& req) -> base::HandlerResult {
    if (!SettingsExist(env)) return base::Error(kNoSettingsYet);
    return handler(req);
  };
}

base::HandlerResult GetSettings(base::Env& env, const base::Request&) {
  if (!SettingsExist(env)) {
    base::Response answer = base::Response::Json(base::Json(kNoSettingsYet));
    answer.status = 404;
    return answer;
  }
  return base::Response::Json(ToJson(ReadSettings(env)));
}

base::HandlerResult PostSettings(base::Env& env, const base::Request& req) {
  // The body is read before the lock is taken: a slow client must never hold it.
  const std::string& body = req.Body();
  // The hold is shared with the response built below. On each early return its only owner is
  // destroyed and translock is released.
  auto hold = std::make_shared<LockHold>();
  hold->lock = std::unique_lock(translock());
  // `hold` keeps translock past this scope, where the analysis cannot follow a lock.
  translock().AssertHeld();

  // Only the first JSON value of the body counts; what follows it is not read.
  auto [posted, read_err] = base::ReadFirstJsonValue(body);
  if (read_err) return read_err;
  if (!posted.is_object()) {
    return base::Error("json: cannot unmarshal " + fields::KindOf(base::Json(posted)) +
                       " into settings object");
  }
  // check is decoded only to validate. What gets stored is the posted object itself, so unknown
  // keys and keys in other letter cases, such as "HOST", are written back as posted.
  Settings check;
  if (base::Error err = FromJson(base::Json(posted), check)) return err;
  if (base::Error err = CheckValues(check)) return err;

  // nlohmann::json keeps object keys sorted by bytes: the stored order.
  std::string text = base::WriteJson(posted);
  const std::string mode_before = StoredMode(env);
  if (base::Error err = base::ReplaceFile(env.files, BasePath(env, "settings.json"), text + "\n",
                                          kSettingsMode, base::ExistingMode::kReplace)) {
    return err;
  }
  const std::string mode_after = check.Dorvikmode.empty() ? "normal" : check.Dorvikmode;
  // For example, a stored file without dorvikmode gives "normal", so posting "emergency" records a
  // change from normal to emergency. On a fresh installation mode_before is "" and nothing is
  // recorded.
  if (!mode_before.empty() && mode_before != mode_after) {
    history::Record("mode", {{"from", mode_before}, {"to", mode_after}});
  }
  events::sendMessage("settings", base::ParseJson(text));

  base::Response answer;
  answer.content_type = base::kJsonContentType;
  answer.body = text + "\n";
  if (req.HasQuery("pretty")) answer.body = base::WriteJson(posted, true) + "\n";
  answer.hold = hold;
  return answer;
}

}  // namespace store
