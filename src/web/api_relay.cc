#include "web/api_relay.h"

#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "store/fields.h"
#include "store/settings.h"
#include "upstream/client.h"
#include "upstream/endpoints.h"

namespace web {
namespace {

constexpr const char* kZip = "application/zip";

// Decodes the first JSON value of the body. An empty body is an empty item.
base::Error Decode(const std::string& body, OrderItem& out) {
  if (body.empty()) return {};
  auto [posted, err] = base::ReadFirstJsonValue(body);
  if (err) return err;
  base::Json object(posted);
  if (!object.is_object()) {
    return base::Error("json: cannot unmarshal " + store::fields::KindOf(object) +
                       " into OrderItem");
  }
  using store::fields::Text;
  return store::fields::Decode(object, {{"url", Text("url", out.URL)},
                                        {"target", Text("target", out.Target)},
                                        {"method", Text("method", out.Method)},
                                        {"name", Text("name", out.Name)},
                                        {"xml", Text("xml", out.XML)}});
}

}  // namespace

base::Result<APIAnswer> API(base::Env& env, const OrderItem& item) {
  // The path ends at the first "?"; the query is everything after it, further "?" included.
  const std::size_t mark = item.URL.find('?');
  const std::string path = item.URL.substr(0, mark);
  const std::string query = mark == std::string::npos ? std::string() : item.URL.substr(mark + 1);

  const store::Settings settings = store::ReadSettings(env);
  const std::string server = item.Target == "src" ? settings.FAHost() : settings.Host;
  auto [client, err] = upstream::setupClient(server, settings);
  if (err) {
    base::Stdout(base::Join("setupClient error. ", err));
    return {{}, err};
  }

  // A server address that does not parse leaves an empty address; sending it then fails.
  auto [url, url_err] = upstream::JoinURL(server, {"api", path});
  if (url_err) url.clear();
  if (!query.empty()) url += "?" + query;

  const bool post = item.Method == "POST";
  // The account belongs to the server the request goes to, so text in the relayed path or
  // query can never send the cloud key to a server outside the cloud.
  auto [request, req_err] =
      upstream::NewServerRequest(post ? "POST" : "GET", url, server, settings);
  if (req_err) {
    base::Stdout(req_err.text());
    return {{}, req_err};
  }
  if (post) {
    request.body = item.XML;
    request.headers.emplace_back("Content-Type", "application/xml");
  }
  request.headers.emplace_back("Connection", "keep-alive");
  request.limits = upstream::WithoutOverallLimit();

  // A transfer that breaks off inside the body is a failure, never a short answer.
  auto [answer, do_err] = upstream::Do(client, request);
  if (do_err) {
    base::Stdout(base::Join("リクエストの送信に失敗: ", do_err));
    return {{}, do_err};
  }
  if (answer.status != 200) {
    base::Stdout(base::Join("Error response: ", answer.status));
    return {{}, base::Error(base::Format("Error response: %d", answer.status))};
  }
  return {{std::move(answer.body), answer.Header("Content-Type")}, {}};
}

base::HandlerResult PostAPI(base::Env& env, const base::Request& req) {
  OrderItem item;
  if (base::Error err = Decode(req.Body(), item)) {
    base::Stdout(base::Join("Error: Bind", err));
    return base::Response::Json(base::Json(std::string(R"({"state":"error"})")));
  }
  auto [answer, err] = API(env, item);
  if (err) {
    base::Response failed =
        base::Response::Json(base::Json(base::Format("{\"error\":\"%s\"}", err.text())));
    failed.status = 502;
    return failed;
  }
  if (answer.content_type == kZip) {
    base::Response zip;
    zip.content_type = kZip;
    zip.body = std::move(answer.body);
    return zip;
  }
  return base::Response::Text(std::move(answer.body));
}

}  // namespace web
