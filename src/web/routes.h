// The route table of the local interface, in registration order.
#pragma once

#include <string>
#include <vector>

#include "base/env.h"
#include "base/http.h"

namespace web {

struct Route {
  std::string method;  // "GET" or "POST"
  std::string path;    // matched exactly, letter case and trailing slash included
  base::Handler handler;
  bool event_stream = false;  // GET /events: served by the event-stream handler
};

// The plain routes, then the eight "/action" routes, each of which writes an "action"
// history entry with its outcome. The handlers run in `env`, which must outlive the table;
// the table owns the vm::Actions of the console's environment actions.
std::vector<Route> RouteTable(base::Env& env);

}  // namespace web
