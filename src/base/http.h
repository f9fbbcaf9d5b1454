// Plain request and answer types for handlers. Handlers take a Request and give a Response
// or an Error; only web/ knows the HTTP server library. An Error from a handler is answered
// by the error handler: status 500 with the error text as a JSON string.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/error.h"
#include "base/json_fwd.h"

namespace base {

struct Request {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;    // decoded query fields
  std::string raw_query;                            // as sent, without the "?"
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string remote_addr;

  // The body is read on demand, so a handler can take its lock before the body arrives.
  // Reading a second time gives the same bytes. May be empty for tests (then `body` is used).
  std::function<std::string()> read_body;
  mutable std::optional<std::string> body;

  const std::string& Body() const;
  bool HasQuery(const std::string& name) const { return query.count(name) > 0; }
  // Header lookup ignoring case; "" when absent.
  std::string Header(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::string content_type;  // "" with an empty body
  std::string body;
  std::multimap<std::string, std::string> headers;
  // When set, the body is this JSON value, written by the one JSON writer with a line end
  // (indented when the request has a "pretty" query field).
  std::shared_ptr<const base::Json> json;
  // Kept alive until the answer has been written to the client, then released. Lets a
  // handler hold a lock "until after the answer" (settings posts).
  std::shared_ptr<void> hold;

  static Response Json(base::Json value);
  static Response Text(std::string text);
};

inline constexpr const char* kJsonContentType = "application/json; charset=UTF-8";
inline constexpr const char* kTextContentType = "text/plain; charset=UTF-8";

// A handler's outcome: an answer, or an error for the error handler.
using HandlerResult = std::variant<Response, Error>;
using Handler = std::function<HandlerResult(const Request&)>;

// The body a JSON answer carries: the document and one line end.
std::string JsonBody(const base::Json& value, bool pretty);

}  // namespace base
