#include "web/routes.h"

#include "store/settings.h"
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
      {"GET", "/status", NotAvailable},
      {"GET", "/logs", GetLogs},
      {"GET", "/events", nullptr, true},
      {"POST", "/api", NotAvailable},
  };
  const std::string group = "/action";
  const std::vector<std::pair<std::string, base::Handler>> actions = {
      {"/restorefacloud", NotAvailable}, {"/restorefalocal", NotAvailable},
      {"/backupfacloud", NotAvailable},  {"/backupfalocal", NotAvailable},
      {"/updatesyskanri", NotAvailable}, {"/startvm", NotAvailable},
      {"/stopvm", NotAvailable},         {"/buildvm", NotAvailable},
  };
  for (const auto& [path, handler] : actions) routes.push_back({"POST", group + path, handler});
  return routes;
}

}  // namespace web
