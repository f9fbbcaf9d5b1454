/*
 * Receives a push of Syskanri records naming a target server, forwards them to that server when
 * the name matches a configured host, then runs a status probe. PostUpdateSyskanri decodes the
 * body with Decode and reads the settings afresh. It calls updateServer only for a matching
 * target, and calls CheckStatus whenever decoding succeeded.
 */
#include "base/json.h"
#include "base/log.h"
#include "monitor/monitor.h"
#include "store/fields.h"
#include "upstream/client.h"
#include "upstream/endpoints.h"

namespace monitor {
namespace {

// The decoded body: Target names the server and Syskanris holds the records to send. Both stay
// empty when the body is empty.
struct UpdateSyskanris {
  std::string Target;
  std::vector<store::Syskanri> Syskanris;
};

// Decodes the first JSON value of the body; keys match exactly first, else in any case.
base::Error Decode(const std::string& body, UpdateSyskanris& out) {
  if (body.empty()) return {};  // no body: an empty push
  auto [posted, err] = base::ReadFirstJsonValue(body);
  if (err) return err;
  base::Json object(posted);
  if (!object.is_object()) {
    return base::Error("json: cannot unmarshal " + store::fields::KindOf(object) +
                       " into UpdateSyskanris");
  }
  return store::fields::Decode(object, {{"Target", store::fields::Text("Target", out.Target)},
                                        {"Syskanris", [&out](const base::Json& v) -> std::string {
                                           base::Error err = store::FromJson(v, out.Syskanris);
                                           return err ? err.text() : std::string();
                                         }}});
}

}  // namespace

// A failure while building the client, URL or request ends the push with nothing sent. The caller
// still runs its probe afterwards.
void updateServer(const std::string& target, const std::vector<store::Syskanri>& syskanri,
                  const store::Settings& settings) {
  auto [client, err] = upstream::setupClient(target, settings);
  if (err) return;
  auto [url, url_err] = upstream::UpdateSyskanriURL(target);
  if (url_err) return;
  auto [request, req_err] = upstream::NewServerRequest("POST", url, target, settings);
  if (req_err) return;
  request.body = base::WriteJson(store::ToJson(syskanri));
  request.headers = {{"Content-Type", "application/json"}};
  request.limits = upstream::WithoutOverallLimit();
  // The answer is not consulted: the probe that follows shows what the server holds.
  (void)upstream::Do(client, request);
}

base::HandlerResult PostUpdateSyskanri(base::Env& env, const base::Request& req) {
  UpdateSyskanris push;
  if (base::Error err = Decode(req.Body(), push)) {
    base::Stdout(err.text());
    return err;
  }
  const store::Settings settings = store::ReadSettings(env);
  const std::string& t = push.Target;
  // Only a target equal to the stored Host, FACloud or FALocal is sent to. An empty Target, as
  // from an empty body, sends nothing but still reaches CheckStatus.
  if (!t.empty() && (t == settings.Host || t == settings.FACloud || t == settings.FALocal)) {
    updateServer(t, push.Syskanris, settings);
  }
  CheckStatus(env);
  return base::Response{};
}

}  // namespace monitor
