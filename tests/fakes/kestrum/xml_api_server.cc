// Serves an XmlApi on a fake Kestrum server (xml_api.h): the API paths and the control
// endpoints.
#include <httplib.h>

#include <memory>
#include <string>

#include "kestrum/fake_kestrum.h"
#include "kestrum/xml_api.h"

namespace fakes {

std::shared_ptr<XmlApi> AddXmlApi(FakeKestrum& fake) {
  auto api = std::make_shared<XmlApi>();
  auto serve = [api](const httplib::Request&, const Recorded& rec, httplib::Response& res) {
    const std::string prefix = "/api";
    XmlApi::Reply r = api->Handle(rec.method, rec.path.substr(prefix.size()), rec.query, rec.body);
    res.status = r.status;
    res.set_content(r.body, r.content_type);
  };
  for (const char* path :
       {"/visit/list", "/lock/list", "/disease/get", "/disease/register", "/patient/register",
        "/patient/insurance", "/medical/stage1", "/medical/stage2", "/medical/stage3"}) {
    fake.SetHandler("POST", std::string("/api") + path, serve);
  }
  fake.SetHandler("GET", "/api/patient/get", serve);

  auto json = [](httplib::Response& res, const OrderedJson& v) {
    res.set_content(v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace),
                    "application/json");
  };
  fake.SetHandler("GET", "/fake/xml/state",
                  [api, json](const httplib::Request&, const Recorded&, httplib::Response& res) {
                    json(res, api->State());
                  });
  auto load = [api, json](bool rules_only) {
    return [api, json, rules_only](const httplib::Request&, const Recorded& rec,
                                   httplib::Response& res) {
      OrderedJson v = OrderedJson::parse(rec.body, nullptr, false);
      if (v.is_discarded()) {
        res.status = 400;
        res.set_content("bad json", "text/plain");
        return;
      }
      if (rules_only) {
        api->SetRules(std::move(v));
      } else {
        api->SetState(std::move(v));
      }
      json(res, OrderedJson::object());
    };
  };
  fake.SetHandler("POST", "/fake/xml/state", load(false));
  fake.SetHandler("POST", "/fake/xml/rules", load(true));
  return api;
}

}  // namespace fakes
