// The development proxy: forwards a request to the console's development server.
#pragma once

#include <string>

#include "base/http.h"

namespace web {

// Forwards method, path, query, headers and body to target ("http://localhost:5173") and
// relays the answer. While the target is down: 502 with a JSON error text.
base::HandlerResult Proxy(const std::string& target, const base::Request& req);

}  // namespace web
