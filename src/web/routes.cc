#include "web/routes.h"

#include "backup/backup.h"
#include "history/history.h"
#include "monitor/monitor.h"
#include "store/settings.h"
#include "store/status.h"
#include "vm/actions.h"
#include "web/api_relay.h"
#include "web/logs.h"

namespace web {
namespace {

// Runs an action and writes its "action" history entry: the answer's error, else the outcome
// the action noted for its work (for those whose answer is success whatever happened), else
// ok. An outcome of "すでに起動中です。" means another action was running: refused.
base::Handler Journaled(std::string name, base::Handler action) {
  return [name = std::move(name), action = std::move(action)](const base::Request& req) {
    bool noted = false;
    static_cast<void>(history::TakeNotedOutcome(noted));  // nothing left from earlier work
    base::HandlerResult result = action(req);
    const base::Error noted_outcome = history::TakeNotedOutcome(noted);
    const auto* err = std::get_if<base::Error>(&result);
    const base::Error outcome = err ? *err : noted ? noted_outcome : base::Error();
    if (!outcome) {
      history::RecordAction(name, history::Outcome::kOk);
    } else {
      history::RecordAction(name,
                            outcome.text() == store::kAlreadyRunning ? history::Outcome::kRefused
                                                                     : history::Outcome::kFailed,
                            outcome);
    }
    return result;
  };
}

}  // namespace

std::vector<Route> RouteTable() {
  std::vector<Route> routes = {
      {"GET", "/settings", store::GetSettings},
      {"POST", "/settings", store::PostSettings},
      {"GET", "/status", monitor::GetStatus},
      {"GET", "/status/stored", store::GetStoredStatus},
      {"GET", "/logs", GetLogs},
      {"GET", "/events", nullptr, true},
      {"POST", "/api", PostAPI},
      {"GET", "/history", history::GetHistory},
      {"GET", "/latestdump", backup::GetLatestDump},
  };
  const std::string group = "/action";
  const std::vector<std::pair<std::string, base::Handler>> actions = {
      {"/restorefacloud", backup::PostRestoreFACloud},
      {"/restorefalocal", vm::PostRestoreFALocal},
      {"/backupfacloud", backup::PostBackupFACloud},
      {"/backupfalocal", backup::PostBackupFALocal},
      {"/updatesyskanri", monitor::PostUpdateSyskanri},
      {"/startvm", vm::PostStartVM},
      {"/stopvm", vm::PostStopVM},
      {"/buildvm", vm::PostBuildVM},
  };
  // Every action needs the settings; a fresh installation answers that there are none yet,
  // and that refusal is journaled as a failed action like any other.
  for (const auto& [path, handler] : actions) {
    routes.push_back(
        {"POST", group + path, Journaled(path.substr(1), store::NeedsSettings(handler))});
  }
  return routes;
}

}  // namespace web
