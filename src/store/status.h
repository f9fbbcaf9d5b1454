// The status record, status.json beside the executable, and progress messages.
//
// status.json is written only by the status probe and by progress-message changes, always
// whole (base::ReplaceFile) and under translock(); every write pushes a "status" event.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json_fwd.h"
#include "store/settings.h"

namespace store {

struct Syskanri {
  std::string Kanricd;
  std::string Kanritbl;
  bool operator==(const Syskanri&) const = default;
};

struct LatestSyskanri {
  std::vector<Syskanri> ServerSyskanris;
  base::Time LastServerSyskanris;
  std::vector<Syskanri> FACloudSyskanris;
  base::Time LastFACloudSyskanris;
  std::vector<Syskanri> FALocalSyskanris;
  base::Time LastFALocalSyskanris;
  bool operator==(const LatestSyskanri&) const = default;
};

struct Status {
  std::string VMStatus;
  std::string ServerStatus;
  std::string BackupdirExists;
  std::vector<std::string> BackupFiles;
  std::string FACloudStatus;
  std::string FALocalStatus;
  LatestSyskanri Latest;  // embedded: its six keys stand in the status object itself
  std::string ProgressMessage;
  // How podman runs the local first-aid environment: "native" (on this host), "machine"
  // (in a podman machine), "" until podman was asked.
  std::string PodmanMode;
  bool operator==(const Status&) const = default;
};

// The refusal text of a progress message met by another.
inline constexpr const char* kAlreadyRunning = "すでに起動中です。";

base::Json ToJson(const Syskanri& s);
base::Json ToJson(const std::vector<Syskanri>& list);
base::Error FromJson(const base::Json& value, std::vector<Syskanri>& out);
// Writes the six LatestSyskanri members into `object` (syskanri.json uses them alone).
void AppendJson(const LatestSyskanri& l, base::Json& object);
base::Error FromJson(const base::Json& object, LatestSyskanri& out);
base::Json ToJson(const Status& s);
// Decodes into `out`; fields decoded before an error keep their values.
base::Error FromJson(const base::Json& object, Status& out);

// Reads status.json. On failure gives an empty record (or what was decoded) and the error.
// Takes no lock.
base::Result<Status> readStatus(base::Env& env);

// Handler of GET /status/stored: the record status.json holds now, without probing, as
// {"time": when the file was written (RFC 3339, local zone), "status": the record}. Lets a
// console draw the last known state at once while GET /status probes. Answers 404 with a
// JSON error text when there is no readable record yet. Takes no lock.
base::HandlerResult GetStoredStatus(base::Env& env, const base::Request& req);

// Replaces status.json (mode 0666 before the umask when new), then pushes a "status" event.
// Logs "saveStatus:" when the file cannot be created, "saveStatus save error:" when it
// cannot be written (the event is still pushed then). Caller holds translock.
void saveStatus(base::Env& env, const Status& s) REQUIRES(translock());

// Sets (non-empty) or clears (empty, after a 1-second wait on the Env's clock) the progress
// message. Refuses a message while another is shown, with kAlreadyRunning. An unreadable
// status.json is logged and reported as success. Takes translock; the caller must not hold it.
base::Error ProgressMessage(base::Env& env, const std::string& message) EXCLUDES(translock());

// Clears the progress message on every way out of an action's scope, faults included. A
// clear that itself fails is logged by the fault guard and never replaces the action's own
// outcome. Create it only after the action's message was set.
class ClearProgressOnExit {
 public:
  explicit ClearProgressOnExit(base::Env& env) : env_(env) {}
  ClearProgressOnExit(const ClearProgressOnExit&) = delete;
  ClearProgressOnExit& operator=(const ClearProgressOnExit&) = delete;
  ~ClearProgressOnExit();

 private:
  base::Env& env_;
};

}  // namespace store
