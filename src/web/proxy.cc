/*
 * Relays one request to a development server and passes its answer back, dropping connection-level
 * headers both ways so the HTTP library sets its own framing and host.
 */
#include "web/proxy.h"

#include <httplib.h>
#include <strings.h>

#include "base/json.h"

namespace web {
namespace {

// Names match without regard to letter case, so a lower-case "content-length" is dropped just like
// "Content-Length".
bool HopByHop(const std::string& name) {
  static const char* kNames[] = {"Connection",
                                 "Keep-Alive",
                                 "Proxy-Authenticate",
                                 "Proxy-Authorization",
                                 "TE",
                                 "Trailer",
                                 "Transfer-Encoding",
                                 "Upgrade",
                                 "Content-Length",
                                 "Host"};
  for (const char* n : kNames) {
    if (strcasecmp(n, name.c_str()) == 0) return true;
  }
  return false;
}

}  // namespace

base::HandlerResult Proxy(const std::string& target, const base::Request& req) {
  httplib::Client client(target);
  // Connecting gives up after five seconds; that failure then answers 502 below.
  client.set_connection_timeout(5);
  client.set_url_encode(false);  // route files such as "+page.js" must reach the server as named
  httplib::Headers headers;
  for (const auto& [k, v] : req.headers) {
    if (!HopByHop(k)) headers.emplace(k, v);
  }
  // The query is passed on raw, so its encoding reaches the server unchanged.
  std::string path = req.path + (req.raw_query.empty() ? "" : "?" + req.raw_query);
  httplib::Request out;
  out.method = req.method;
  out.path = path;
  out.headers = headers;
  out.body = req.Body();
  auto result = client.send(out);
  if (!result) {
    base::Response r = base::Response::Json("development server not reachable: " +
                                            httplib::to_string(result.error()));
    r.status = 502;
    return r;
  }
  base::Response r;
  r.status = result->status;
  for (const auto& [k, v] : result->headers) {
    // Content-Type is left out of the copied headers because the response's content_type field,
    // set just below, carries it.
    if (HopByHop(k) || strcasecmp(k.c_str(), "Content-Type") == 0) continue;
    r.headers.emplace(k, v);
  }
  r.content_type = result->get_header_value("Content-Type");
  r.body = result->body;
  return r;
}

}  // namespace web
