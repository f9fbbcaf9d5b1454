#include "web/routes.h"

#include <memory>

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

std::vector<Route> RouteTable(base::Env& env) {
  // The console's environment actions share one owner, which lives as long as the table.
  auto vm_actions = std::make_shared<vm::Actions>(env, vm::MonitorProbes(env));
  auto with_env = [&env](base::HandlerResult (*handler)(base::Env&, const base::Request&)) {
    return base::Handler([&env, handler](const base::Request& req) { return handler(env, req); });
  };
  auto with_actions =
      [vm_actions](base::HandlerResult (vm::Actions::*action)(const base::Request&)) {
        return base::Handler([vm_actions, action](const base::Request& req) {
          return ((*vm_actions).*action)(req);
        });
      };
  std::vector<Route> routes = {
      {"GET", "/settings", with_env(store::GetSettings)},
      {"POST", "/settings", with_env(store::PostSettings)},
      {"GET", "/status", with_env(monitor::GetStatus)},
      {"GET", "/status/stored", with_env(store::GetStoredStatus)},
      {"GET", "/logs", with_env(GetLogs)},
      {"GET", "/events", nullptr, true},
      {"POST", "/api", with_env(PostAPI)},
      {"GET", "/history", history::GetHistory},
      {"GET", "/latestdump", with_env(backup::GetLatestDump)},
  };
  const std::string group = "/action";
  const std::vector<std::pair<std::string, base::Handler>> actions = {
      {"/restorefacloud", with_env(backup::PostRestoreFACloud)},
      {"/restorefalocal", with_actions(&vm::Actions::PostRestoreFALocal)},
      {"/backupfacloud", with_env(backup::PostBackupFACloud)},
      {"/backupfalocal", with_env(backup::PostBackupFALocal)},
      {"/updatesyskanri", with_env(monitor::PostUpdateSyskanri)},
      {"/startvm", with_actions(&vm::Actions::PostStartVM)},
      {"/stopvm", with_actions(&vm::Actions::PostStopVM)},
      {"/buildvm", with_actions(&vm::Actions::PostBuildVM)},
  };
  // Every action needs the settings; a fresh installation answers that there are none yet,
  // and that refusal is journaled as a failed action like any other.
  for (const auto& [path, handler] : actions) {
    routes.push_back(
        {"POST", group + path, Journaled(path.substr(1), store::NeedsSettings(env, handler))});
  }
  return routes;
}

}  // namespace web
