#include "web/routes.h"

#include "backup/backup.h"
#include "monitor/monitor.h"
#include "store/settings.h"
#include "vm/actions.h"
#include "web/api_relay.h"
#include "web/logs.h"

namespace web {

std::vector<Route> RouteTable() {
  std::vector<Route> routes = {
      {"GET", "/settings", store::GetSettings}, {"POST", "/settings", store::PostSettings},
      {"GET", "/status", monitor::GetStatus},   {"GET", "/logs", GetLogs},
      {"GET", "/events", nullptr, true},        {"POST", "/api", PostAPI},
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
  for (const auto& [path, handler] : actions) routes.push_back({"POST", group + path, handler});
  return routes;
}

}  // namespace web
