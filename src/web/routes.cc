#include "web/routes.h"

#include "monitor/monitor.h"
#include "store/settings.h"
#include "vm/actions.h"
#include "web/api_relay.h"
#include "web/logs.h"

namespace web {
namespace {

// Handlers whose subsystems have not landed yet answer through the error handler.
base::HandlerResult NotAvailable(const base::Request& req) {
  return base::Error(req.path + " is not available in this build");
}

}  // namespace

std::vector<Route> RouteTable() {
  std::vector<Route> routes = {
      {"GET", "/settings", store::GetSettings},
      {"POST", "/settings", store::PostSettings},
      {"GET", "/status", monitor::GetStatus},
      {"GET", "/logs", GetLogs},
      {"GET", "/events", nullptr, true},
      {"POST", "/api", PostAPI},
  };
  const std::string group = "/action";
  const std::vector<std::pair<std::string, base::Handler>> actions = {
      {"/restorefacloud", NotAvailable}, {"/restorefalocal", vm::PostRestoreFALocal},
      {"/backupfacloud", NotAvailable},  {"/backupfalocal", NotAvailable},
      {"/updatesyskanri", monitor::PostUpdateSyskanri}, {"/startvm", vm::PostStartVM},
      {"/stopvm", vm::PostStopVM},         {"/buildvm", vm::PostBuildVM},
  };
  for (const auto& [path, handler] : actions) routes.push_back({"POST", group + path, handler});
  return routes;
}

}  // namespace web
