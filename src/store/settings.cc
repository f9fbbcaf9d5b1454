#include "store/settings.h"

#include <vector>

#include "base/fault.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "events/events.h"
#include "store/fields.h"
#include "store/paths.h"

namespace store {
namespace {

constexpr mode_t kSettingsMode = 0600;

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
base::Error SaveSettingsLocked(const Settings& record) REQUIRES(translock()) {
  base::Json json = ToJson(record);
  if (base::Error err = base::ReplaceFile(BasePath("settings.json"), base::WriteJson(json) + "\n",
                                          kSettingsMode)) {
    base::Log(err.text());
    return err;
  }
  events::sendMessage("settings", json);
  return {};
}

// Holds translock from the handler until the server has written the answer.
struct LockHold {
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

base::Error FromJson(const base::Json& object, Settings& out) {
  if (!object.is_object()) {
    return base::Error("json: cannot unmarshal " + fields::KindOf(object) +
                       " into settings object");
  }
  return fields::Decode(object, Table(out));
}

Settings ReadSettings() {
  auto [text, err] = base::ReadFile(BasePath("settings.json"));
  Settings s;
  if (!err) {
    base::Json json = base::Json::parse(text, nullptr, false);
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
  if (s.Dorvikmode.empty()) s.Dorvikmode = "normal";
  return s;
}

base::Error SaveSettings(const Settings& s) {
  base::MutexLock lock(translock());
  return SaveSettingsLocked(s);
}

base::Error UpdateSettings(const std::function<void(Settings&)>& change) {
  base::MutexLock lock(translock());
  Settings s = ReadSettings();
  change(s);
  return SaveSettingsLocked(s);
}

base::HandlerResult GetSettings(const base::Request&) {
  return base::Response::Json(ToJson(ReadSettings()));
}

base::HandlerResult PostSettings(const base::Request& req) {
  auto hold = std::make_shared<LockHold>();
  hold->lock = std::unique_lock(translock());

  // Only the first JSON value of the body counts; what follows it is not read.
  auto [posted, read_err] = base::ReadFirstJsonValue(req.Body());
  if (read_err) return read_err;
  if (!posted.is_object()) {
    return base::Error("json: cannot unmarshal " + fields::KindOf(base::Json(posted)) +
                       " into settings object");
  }
  Settings check;
  if (base::Error err = FromJson(base::Json(posted), check)) return err;

  // nlohmann::json keeps object keys sorted by bytes: the stored order.
  std::string text = base::WriteJson(posted);
  if (base::Error err = base::ReplaceFile(BasePath("settings.json"), text + "\n", kSettingsMode)) {
    return err;
  }
  events::sendMessage("settings", base::Json::parse(text));

  base::Response answer;
  answer.content_type = base::kJsonContentType;
  answer.body = text + "\n";
  if (req.HasQuery("pretty")) answer.body = base::WriteJson(posted, true) + "\n";
  answer.hold = hold;
  return answer;
}

}  // namespace store
