// The API relay: the console's difference copy tool posts Kestrum API requests here, and
// they are sent on to the production server or to the first-aid server in use with that
// server's client certificate and account.
//
// Each relay reads the settings afresh and uses a client of its own; relays share nothing
// and take no lock. Diagnostics go to standard output only; addresses in them carry no
// query.
#pragma once

#include <string>

#include "base/env.h"
#include "base/error.h"
#include "base/http.h"

namespace web {

// The request body posted by the console (JSON keys "url", "target", "method", "name",
// "xml", matched in any letter case).
struct OrderItem {
  std::string URL;     // API path, optionally "?" and a query
  std::string Target;  // "src": the first-aid server in use; anything else: production
  std::string Method;  // exactly "POST" sends XML; anything else sends a GET
  std::string Name;    // accepted, not used
  std::string XML;     // the body of a POST, may be empty
};

struct APIAnswer {
  std::string body;
  std::string content_type;  // the server's Content-Type header, "" when absent
};

// Sends the item to <server>/api/<path>[?query] and gives the body of a 200 answer with its
// Content-Type. Any other status fails with "Error response: <status>"; client and
// transport failures fail with their error. The query is everything after the first "?"
// of URL (a "?" inside it stays). Dot segments of the path may leave "/api" but never the server.
base::Result<APIAnswer> API(base::Env& env, const OrderItem& item);

// POST /api. A body that does not decode answers 200 with the JSON string
// "{\"state\":\"error\"}"; a failed relay answers 502 with the JSON string
// "{\"error\":\"<error text>\"}"; a 200 answer of type exactly "application/zip" is passed
// on as such, every other one as "text/plain; charset=UTF-8", byte for byte.
base::HandlerResult PostAPI(base::Env& env, const base::Request& req);

}  // namespace web
