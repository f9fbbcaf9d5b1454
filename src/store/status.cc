/*
 * Encodes and decodes status.json and the Syskanri lists, and serialises changes to the progress
 * message. readStatus and GetStoredStatus both go through decodeStatus into FromJson(Status). That
 * function's field table shares the Syskanri keys with FromJson(LatestSyskanri) through
 * AppendLatestFields. saveStatus writes the whole record and broadcasts a "status" event.
 * ProgressMessage reads, edits and saves under translock, and ClearProgressOnExit clears the
 * message when it is destroyed.
 */
#include "store/status.h"

#include <mutex>

#include "base/fault.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "events/events.h"
#include "store/fields.h"
#include "store/paths.h"
#include "store/settings.h"

namespace store {

namespace {

// status.json is written readable and writable by every user, unlike settings.json.
constexpr mode_t kStatusMode = 0666;

std::function<std::string(const base::Json&)> TimeField(std::string_view key, base::Time& out) {
  return [key, &out](const base::Json& v) -> std::string {
    if (!v.is_string()) {
      return "json: cannot unmarshal " + fields::KindOf(v) + " into field \"" + std::string(key) +
             "\" of type time";
    }
    auto t = base::ParseRFC3339(v.get<std::string>());
    // An unparsable string leaves out unchanged, and the error text quotes the string.
    if (!t) return "parsing time \"" + v.get<std::string>() + "\" as RFC 3339";
    out = *t;
    return {};
  };
}

// The key is unused: errors come from FromJson with its own wording, which names no field.
std::function<std::string(const base::Json&)> SyskanriList(std::string_view,
                                                           std::vector<Syskanri>& out) {
  return [&out](const base::Json& v) -> std::string {
    base::Error err = FromJson(v, out);
    return err ? err.text() : std::string();
  };
}

std::function<std::string(const base::Json&)> TextList(std::string_view key,
                                                       std::vector<std::string>& out) {
  return [key, &out](const base::Json& v) -> std::string {
    if (!v.is_array()) {
      return "json: cannot unmarshal " + fields::KindOf(v) + " into field \"" + std::string(key) +
             "\" of type []string";
    }
    // out is cleared first and filled item by item, so a bad item stops it part way. For example,
    // ["a", 1, "b"] leaves ["a"] and an error about a number.
    out.clear();
    for (const auto& item : v) {
      if (!item.is_string()) {
        return "json: cannot unmarshal " + fields::KindOf(item) + " into field \"" +
               std::string(key) + "\" of type string";
      }
      out.push_back(item.get<std::string>());
    }
    return {};
  };
}

void AppendLatestFields(LatestSyskanri& l, std::vector<fields::Field>& table) {
  table.push_back({"server_syskanris", SyskanriList("server_syskanris", l.ServerSyskanris)});
  table.push_back(
      {"last_server_syskanris", TimeField("last_server_syskanris", l.LastServerSyskanris)});
  table.push_back({"facloud_syskanris", SyskanriList("facloud_syskanris", l.FACloudSyskanris)});
  table.push_back(
      {"last_facloud_syskanris", TimeField("last_facloud_syskanris", l.LastFACloudSyskanris)});
  table.push_back({"falocal_syskanris", SyskanriList("falocal_syskanris", l.FALocalSyskanris)});
  table.push_back(
      {"last_falocal_syskanris", TimeField("last_falocal_syskanris", l.LastFALocalSyskanris)});
}

}  // namespace

base::Json ToJson(const Syskanri& s) {
  return base::Json{{"kanricd", s.Kanricd}, {"kanritbl", s.Kanritbl}};
}

base::Json ToJson(const std::vector<Syskanri>& list) {
  base::Json a = base::Json::array();
  for (const auto& s : list) a.push_back(ToJson(s));
  return a;
}

base::Error FromJson(const base::Json& value, std::vector<Syskanri>& out) {
  out.clear();
  // A null value clears the list and returns no error.
  if (value.is_null()) return {};
  if (!value.is_array()) {
    return base::Error("json: cannot unmarshal " + fields::KindOf(value) + " into []Syskanri");
  }
  base::Error first;
  for (const auto& item : value) {
    Syskanri s;
    // A non-object item is dropped, and only the first error is kept. An object with a wrong-kind
    // field is still appended with its other fields: [{"kanricd":"A"}, 5] gives one record and an
    // error about a number.
    if (!item.is_object()) {
      if (!first) {
        first = base::Error("json: cannot unmarshal " + fields::KindOf(item) + " into Syskanri");
      }
      continue;
    }
    base::Error err = fields::Decode(item, {{"kanricd", fields::Text("kanricd", s.Kanricd)},
                                            {"kanritbl", fields::Text("kanritbl", s.Kanritbl)}});
    if (err && !first) first = err;
    out.push_back(std::move(s));
  }
  return first;
}

// Adds the six keys that AppendLatestFields reads back, under the same names.
void AppendJson(const LatestSyskanri& l, base::Json& o) {
  o["server_syskanris"] = ToJson(l.ServerSyskanris);
  o["last_server_syskanris"] = base::FormatRFC3339(l.LastServerSyskanris);
  o["facloud_syskanris"] = ToJson(l.FACloudSyskanris);
  o["last_facloud_syskanris"] = base::FormatRFC3339(l.LastFACloudSyskanris);
  o["falocal_syskanris"] = ToJson(l.FALocalSyskanris);
  o["last_falocal_syskanris"] = base::FormatRFC3339(l.LastFALocalSyskanris);
}

base::Error FromJson(const base::Json& object, LatestSyskanri& out) {
  if (!object.is_object()) {
    return base::Error("json: cannot unmarshal " + fields::KindOf(object) + " into LatestSyskanri");
  }
  std::vector<fields::Field> table;
  AppendLatestFields(out, table);
  return fields::Decode(object, table);
}

base::Json ToJson(const Status& s) {
  base::Json o = base::Json::object();
  o["vm_status"] = s.VMStatus;
  o["server_status"] = s.ServerStatus;
  o["backupdir_exists"] = s.BackupdirExists;
  o["backup_files"] = s.BackupFiles;
  o["facloud_status"] = s.FACloudStatus;
  o["falocal_status"] = s.FALocalStatus;
  AppendJson(s.Latest, o);
  o["progress_message"] = s.ProgressMessage;
  o["podman_mode"] = s.PodmanMode;
  return o;
}

base::Error FromJson(const base::Json& object, Status& out) {
  if (!object.is_object()) {
    return base::Error("json: cannot unmarshal " + fields::KindOf(object) + " into Status");
  }
  using namespace fields;
  std::vector<Field> table = {
      {"vm_status", Text("vm_status", out.VMStatus)},
      {"server_status", Text("server_status", out.ServerStatus)},
      {"backupdir_exists", Text("backupdir_exists", out.BackupdirExists)},
      {"backup_files", TextList("backup_files", out.BackupFiles)},
      {"facloud_status", Text("facloud_status", out.FACloudStatus)},
      {"falocal_status", Text("falocal_status", out.FALocalStatus)},
  };
  AppendLatestFields(out.Latest, table);
  table.push_back({"progress_message", Text("progress_message", out.ProgressMessage)});
  table.push_back({"podman_mode", Text("podman_mode", out.PodmanMode)});
  return Decode(object, table);
}

namespace {

base::Result<Status> decodeStatus(const base::Result<std::string>& read) {
  const auto& [text, err] = read;
  // On a read or parse error the status is empty. On a decode error the partly filled status comes
  // back with the error, and both callers here discard it.
  if (err) return {Status{}, err};
  base::Json json = base::ParseJson(text);
  if (json.is_discarded()) return {Status{}, base::Error("status.json: not a JSON document")};
  Status s;
  base::Error decoded = FromJson(json, s);
  return {std::move(s), decoded};
}

}  // namespace

base::Result<Status> readStatus(base::Env& env) {
  return decodeStatus(base::ReadFile(BasePath(env, "status.json")));
}

base::HandlerResult GetStoredStatus(base::Env& env, const base::Request&) {
  base::SysTime saved{};
  // saved receives a time from ReadFile, which the answer shows in the local zone. Any read, parse
  // or decode error becomes a 404 carrying the error text.
  auto [status, err] = decodeStatus(base::ReadFile(BasePath(env, "status.json"), &saved));
  if (err) {
    base::Response none = base::Response::Json(base::Json("no stored status: " + err.text()));
    none.status = 404;
    return none;
  }
  base::Json answer = base::Json::object();
  answer["time"] = base::FormatRFC3339(base::InLocalZone(saved));
  answer["status"] = ToJson(status);
  return base::Response::Json(std::move(answer));
}

void saveStatus(base::Env& env, const Status& s) {
  base::Json json = ToJson(s);
  base::Error err = base::ReplaceFile(env.files, BasePath(env, "status.json"),
                                      base::WriteJson(json) + "\n", kStatusMode);
  if (err) {
    // ReplaceFile reports the step that failed; creating the temp file is the "open" step.
    if (err.text().starts_with("open ")) {
      base::Log("saveStatus:", err);
      return;
    }
    // A non-open failure is logged here, and the event below is still sent with the new record; an
    // open failure has already returned with no event.
    base::Log("saveStatus save error:", err);
  }
  events::sendMessage("status", json);
}

base::Error ProgressMessage(base::Env& env, const std::string& message) {
  base::MutexLock lock(translock());
  // An empty message clears. The one-second sleep runs before the read while translock is held, so
  // other transactions wait along with it.
  if (message.empty()) env.clock.Sleep(std::chrono::seconds(1));
  auto [status, err] = readStatus(env);
  // A missing or bad status.json is logged and reported as success, so the message is neither set
  // nor cleared.
  if (err) {
    base::Log("readStatus read error", err);
    return {};
  }
  // Setting a message while another is stored fails with kAlreadyRunning, even when the text is
  // the same. Clearing always proceeds.
  if (!message.empty() && !status.ProgressMessage.empty()) {
    base::Log(kAlreadyRunning);
    return base::Error(kAlreadyRunning);
  }
  status.ProgressMessage = message;
  saveStatus(env, status);
  return {};
}

ClearProgressOnExit::~ClearProgressOnExit() {
  // This takes translock through ProgressMessage, so the object must not be destroyed by a thread
  // that holds translock. Its result is discarded.
  base::ErrorRecover([this] { static_cast<void>(ProgressMessage(env_, "")); });
}

}  // namespace store
