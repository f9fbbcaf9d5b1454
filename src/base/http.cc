/*
 * Small helpers for the request and response types: lazy body reading, header lookup and the JSON
 * and text answers.
 */
#include "base/http.h"

#include <strings.h>

#include "base/json.h"

namespace base {

const std::string& Request::Body() const {
  // The body is read at most once and cached. A body set in advance wins; with neither set, the
  // body is "".
  if (!body) body = read_body ? read_body() : std::string();
  return *body;
}

std::string Request::Header(const std::string& name) const {
  // Linear scan; the first name that matches, ignoring case, wins.
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

Response Response::Json(base::Json value) {
  Response r;
  r.content_type = kJsonContentType;
  // Shared pointer, so copies of the Response share one JSON value.
  r.json = std::make_shared<const base::Json>(std::move(value));
  return r;
}

Response Response::Text(std::string text) {
  Response r;
  r.content_type = kTextContentType;
  r.body = std::move(text);
  return r;
}

std::string JsonBody(const base::Json& value, bool pretty) {
  return WriteJson(value, pretty) + "\n";
}

}  // namespace base
