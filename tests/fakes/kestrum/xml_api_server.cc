// The fake XML API over HTTP: the API paths, the control endpoints and the worlds of
// xml_api.h on a FakeKestrum. Bodies pass through as text: the model reads and writes them.
#include <httplib.h>

#include <map>

#include "kestrum/fake_kestrum.h"
#include "kestrum/xml_api.h"

namespace fakes {
namespace {

// Each path is registered for POST under "/api". "/api/patient/get" is the one GET path and is
// registered separately below.
constexpr const char* kApiPaths[] = {"/visit/list",       "/lock/list",        "/disease/get",
                                     "/disease/register", "/patient/register", "/patient/insurance",
                                     "/medical/stage1",   "/medical/stage2",   "/medical/stage3"};

// Sets only the body and its type; the status is left as it already stands.
void Json(httplib::Response& res, const std::string& json) {
  res.set_content(json, "application/json");
}

void BadJson(httplib::Response& res) {
  res.status = 400;
  res.set_content("bad json", "text/plain");
}

// Answers one request of `api`; `path` is what follows the world's prefix. False when the
// path is none of the API's.
bool Serve(XmlApi& api, const std::string& path, const Recorded& rec, httplib::Response& res) {
  // Cutting 4 characters keeps the slash, so "/api/lock/list" reaches the API as "/lock/list".
  // X-Fake-State is set only when the reply says the state changed.
  if (path.starts_with("/api/")) {
    XmlApi::Reply r = api.Handle(rec.method, path.substr(4), rec.query, rec.body);
    res.status = r.status;
    if (r.changed) res.set_header("X-Fake-State", "changed");
    res.set_content(r.body, r.content_type);
    return true;
  }
  if (path == "/fake/xml/state" && rec.method == "GET") {
    Json(res, api.StateJson());
    return true;
  }
  if ((path == "/fake/xml/state" || path == "/fake/xml/rules") && rec.method == "POST") {
    // The path picks the setter. If it returns false, the answer is 400 with the body "bad json";
    // otherwise it is an empty JSON object.
    bool ok = path == "/fake/xml/rules" ? api.SetRulesJson(rec.body) : api.SetStateJson(rec.body);
    if (ok) {
      Json(res, "{}");
    } else {
      BadJson(res);
    }
    return true;
  }
  // Returning false lets the world handler answer 404. The default handlers ignore the result
  // because they are registered only on paths this function knows.
  return false;
}

// The worlds made by POST /fake/xml/worlds, by number.
class Worlds {
 public:
  // Numbers start at 1 and are never reused. The lock guards the map because httplib can handle
  // requests on several threads at once.
  int Add(std::shared_ptr<XmlApi> api) {
    base::MutexLock lock(mu_);
    worlds_[++count_] = std::move(api);
    return count_;
  }
  std::shared_ptr<XmlApi> Find(int n) const {
    base::MutexLock lock(mu_);
    auto it = worlds_.find(n);
    // Returns null for a number never handed out. The shared pointer keeps a world alive while a
    // request is using it.
    return it == worlds_.end() ? nullptr : it->second;
  }

 private:
  mutable base::Mutex mu_;
  std::map<int, std::shared_ptr<XmlApi>> worlds_ GUARDED_BY(mu_);
  int count_ GUARDED_BY(mu_) = 0;
};

constexpr std::string_view kWorldsPrefix = "/worlds/";

}  // namespace

std::shared_ptr<XmlApi> AddXmlApi(FakeKestrum& fake) {
  auto api = std::make_shared<XmlApi>();
  // The lambda holds the API by shared pointer, so the API lives as long as the handlers or the
  // returned pointer do.
  auto serve = [api](const httplib::Request&, const Recorded& rec, httplib::Response& res) {
    Serve(*api, rec.path, rec, res);
  };
  for (const char* path : kApiPaths) fake.SetHandler("POST", std::string("/api") + path, serve);
  fake.SetHandler("GET", "/api/patient/get", serve);
  fake.SetHandler("GET", "/fake/xml/state", serve);
  fake.SetHandler("POST", "/fake/xml/state", serve);
  fake.SetHandler("POST", "/fake/xml/rules", serve);

  auto worlds = std::make_shared<Worlds>();
  fake.SetHandler("POST", "/fake/xml/worlds",
                  [worlds](const httplib::Request&, const Recorded& rec, httplib::Response& res) {
                    auto world = std::make_shared<XmlApi>();
                    // An empty body makes an empty world. A body that SetStateJson refuses gets
                    // 400 before Add runs, so no number is used up.
                    if (!rec.body.empty() && !world->SetStateJson(rec.body)) return BadJson(res);
                    Json(res, "{\"prefix\":\"" + std::string(kWorldsPrefix) +
                                  std::to_string(worlds->Add(std::move(world))) + "\"}");
                  });
  auto in_world = [worlds](const httplib::Request&, const Recorded& rec, httplib::Response& res) {
    // "/worlds/<n>/rest"
    std::string after = rec.path.substr(kWorldsPrefix.size());
    auto slash = after.find('/');
    std::shared_ptr<XmlApi> api;
    // Takes the number only when 1 to 9 digits come before the first slash: "12/api/lock/list"
    // gives world 12 and the rest "/api/lock/list". The nine-digit limit keeps std::stoi inside
    // int.
    if (slash != std::string::npos && slash > 0 && slash < 10 &&
        after.find_first_not_of("0123456789") == slash) {
      api = worlds->Find(std::stoi(after.substr(0, slash)));
    }
    // The null check comes first, so substr is never called with npos when the number was
    // rejected. Unknown worlds and unknown paths both end in 404.
    if (!api || !Serve(*api, after.substr(slash), rec, res)) {
      res.status = 404;
      res.set_content("not found", "text/plain");
    }
  };
  // GET and POST both go to in_world; the method is passed on in rec for Serve to check.
  fake.SetHandler("GET", std::string(kWorldsPrefix) + "*", in_world);
  fake.SetHandler("POST", std::string(kWorldsPrefix) + "*", in_world);
  // Returns the default API, which no world shares.
  return api;
}

}  // namespace fakes
