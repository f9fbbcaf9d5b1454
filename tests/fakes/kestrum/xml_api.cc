// The fake XML API: its state, clock, answers, locks and edits, rules and the dispatcher.
#include "kestrum/xml_api.h"

#include <ctime>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "kestrum/xml_api_model.h"

namespace fakes {
namespace xml_model {

std::string T(const J& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

std::string T(const J& obj, const char* key) {
  return obj.is_object() && obj.contains(key) ? T(obj[key]) : std::string();
}

const J& Get(const J& obj, const char* key) {
  static const J kNull;
  return obj.is_object() && obj.contains(key) ? obj[key] : kNull;
}

J Records(const J& v) {
  J out = J::array();
  if (v.is_array()) {
    for (const auto& x : v) {
      if (x.is_object()) out.push_back(x);
    }
  }
  return out;
}

std::string Pad(long n, int width) {
  std::string s = std::to_string(n);
  return s.size() >= std::size_t(width) ? s : std::string(width - s.size(), '0') + s;
}

long Num(const J& v) {
  try {
    return std::stol(T(v));
  } catch (...) {
    return 0;
  }
}

std::string Lookup(std::span<const Code> table, const std::string& code) {
  for (const auto& [c, name] : table) {
    if (code == c) return name;
  }
  return {};
}

}  // namespace xml_model

using namespace xml_model;

void XmlApi::Impl::Load(J s) {
  state = J::object();
  for (const char* k : {"patients", "vouchers", "locks", "rules"}) state[k] = J::array();
  state["diseases"] = J::object();
  state["next_invoice"] = 1000;
  state["unreadable_insurance"] = J::array();
  if (s.is_object()) {
    for (auto& [k, v] : s.items()) state[k] = v;
  }
  edits.clear();
}

J XmlApi::Impl::Dump() const {
  J out = state;
  J open = J::array();
  for (const auto& [tolva, e] : edits) {
    open.push_back(
        {{"tolva", tolva}, {"kind", e.kind}, {"patient", e.patient}, {"karte", e.karte}});
  }
  out["edits"] = open;
  return out;
}

J XmlApi::Impl::Head(const std::string& code, const std::string& message) const {
  std::string date, time;
  std::string clock = T(state, "now");
  if (clock.size() >= 19) {
    date = clock.substr(0, 10);
    time = clock.substr(11, 8);
  } else {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char d[16], t[16];
    std::strftime(d, sizeof d, "%Y-%m-%d", &tm);
    std::strftime(t, sizeof t, "%H:%M:%S", &tm);
    date = d;
    time = t;
  }
  return J{{"Information_Date", date},
           {"Information_Time", time},
           {"Api_Result", code},
           {"Api_Result_Message", message}};
}

XmlApi::Reply XmlApi::Impl::Answer(const std::string& key, const J& fields, const std::string& code,
                                   const std::string& message) const {
  J out = Head(code, message);
  for (const auto& [k, v] : fields.items()) out[k] = v;
  Reply r;
  r.body = TypedXml(key, out);
  return r;
}

XmlApi::Reply XmlApi::Impl::Error(const std::string& key, const std::string& code,
                                  const std::string& message, const J& detail) const {
  return Answer(key, detail, code, message);
}

J* XmlApi::Impl::Patient(const std::string& id) {
  for (auto& p : state["patients"]) {
    if (T(p, "Patient_ID") == id) return &p;
  }
  return nullptr;
}

J XmlApi::Impl::Base(const J& p) {
  J out = J::object();
  for (const char* k : {"Patient_ID", "WholeName", "WholeName_inKana", "BirthDate", "Sex"}) {
    if (p.contains(k)) out[k] = p[k];
  }
  return out;
}

bool XmlApi::Impl::LockedByOther(const std::string& id, const std::string& karte) const {
  for (const auto& l : state["locks"]) {
    if (T(l, "Lock_Patient_ID") == id && T(l, "Lock_Karte_Uid") != karte) return true;
  }
  return false;
}

bool XmlApi::Impl::Locked(const std::string& id) const {
  for (const auto& l : state["locks"]) {
    if (T(l, "Lock_Patient_ID") == id) return true;
  }
  return false;
}

XmlApi::Impl::Edit& XmlApi::Impl::Open(const std::string& kind, const std::string& patient,
                                       const std::string& karte, const std::string& mode, J draft) {
  std::string tolva = "tolva-" + std::to_string(++tolva_count);
  Edit& e = edits[tolva];
  e = Edit{kind, patient, karte, tolva, mode, std::move(draft), std::nullopt};
  J head = Head("00", "");
  state["locks"].push_back({{"Lock_Patient_ID", patient},
                            {"Lock_Karte_Uid", karte},
                            {"Lock_Tolva_Uid", tolva},
                            {"Lock_Business", kind == "medical" ? "診療行為" : "患者登録"},
                            {"Lock_Computer_Name", "dorvik"},
                            {"Lock_Date", head["Information_Date"]},
                            {"Lock_Time", head["Information_Time"]}});
  return e;
}

void XmlApi::Impl::Close(const std::string& tolva) {
  J kept = J::array();
  for (auto& l : state["locks"]) {
    if (T(l, "Lock_Tolva_Uid") != tolva) kept.push_back(l);
  }
  state["locks"] = kept;
  // Last: callers may pass a field of the edit that this erases.
  auto it = edits.find(tolva);
  if (it != edits.end()) edits.erase(it);
}

XmlApi::Reply XmlApi::Impl::Ruled(const std::string& path, const J& b, const std::string& key,
                                  const std::function<Reply()>& run) {
  std::string patient = T(b, "Patient_ID");
  if (patient.empty()) patient = T(Get(b, "Patient_Information"), "Patient_ID");
  for (auto& rule : state["rules"]) {
    if (T(rule, "path") != path) continue;
    if (rule.contains("request_number") && T(rule, "request_number") != T(b, "Request_Number")) {
      continue;
    }
    if (rule.contains("patient_id") && T(rule, "patient_id") != patient) continue;
    bool counted = rule.contains("times");
    if (counted && rule["times"].get<long>() <= 0) continue;
    bool select = rule.value("select", false);
    if (select && !counted && T(b, "Select_Answer") == "Ok") return run();
    if (counted) rule["times"] = rule["times"].get<long>() - 1;
    if (select) {
      return Answer(key,
                    {{"Karte_Uid", T(b, "Karte_Uid")},
                     {"Tolva_Uid", T(b, "Tolva_Uid")},
                     {"Medical_Select_Information",
                      {{"Medical_Select", "0101"},
                       {"Medical_Select_Message1", rule.value("message", "算定の確認があります")},
                       {"Medical_Select_Message2", ""}}}});
    }
    std::string code = rule.value("result", "E99");
    if (code.rfind('W', 0) == 0) {
      Reply r = run();
      bool ok = false;
      J v = ParseTypedXml(r.body, &ok);
      if (!ok || T(v, "Api_Result") != "00") return r;
      J fields = J::object();
      for (auto& [k, x] : v.items()) {
        if (k != "Api_Result" && k != "Api_Result_Message" && k != "Information_Date" &&
            k != "Information_Time") {
          fields[k] = x;
        }
      }
      // Every step answers under its route's key.
      return Answer(key, fields, code, rule.value("message", "警告があります"));
    }
    return Error(key, code, rule.value("message", "エラーが発生しました"),
                 {{"Medical_Message_Information",
                   {{"Medical_Result_Message1", rule.value("detail1", "")},
                    {"Medical_Result_Message2", rule.value("detail2", "")}}}});
  }
  return run();
}

XmlApi::Reply XmlApi::Impl::Handle(const std::string& method, const std::string& path,
                                   const std::string& query, const std::string& body) {
  J b = J::object();
  if (!body.empty()) {
    bool ok = false;
    b = ParseTypedXml(body, &ok);
    if (!ok) return Reply{400, "bad xml", "text/plain"};
    if (!b.is_object()) b = J::object();
  }
  std::string route = method + " " + path;
  if (route == "POST /visit/list") return VisitList(b);
  if (route == "POST /lock/list") {
    return Answer("lock_list_res", {{"Lock_Information", state["locks"]}});
  }
  if (route == "GET /patient/get") return PatientGet(query);
  if (route == "POST /disease/get") return DiseaseGet(b);
  // The writes: each answers under its key, and the rules apply to them.
  using Step = Reply (Impl::*)(const J&);
  static const std::map<std::string, std::pair<const char*, Step>> kWrites = {
      {"POST /disease/register", {"disease_register_res", &Impl::DiseaseRegister}},
      {"POST /patient/register", {"patient_register_res", &Impl::PatientRegister}},
      {"POST /patient/insurance", {"insurance_edit_res", &Impl::Insurance}},
      {"POST /medical/stage1", {"medical_stage1_res", &Impl::Stage1}},
      {"POST /medical/stage2", {"medical_stage2_res", &Impl::Stage2}},
      {"POST /medical/stage3", {"medical_stage3_res", &Impl::Stage3}}};
  auto write = kWrites.find(route);
  if (write == kWrites.end()) return Reply{404, "not found", "text/plain"};
  Step step = write->second.second;
  return Ruled(path, b, write->second.first, [&] { return (this->*step)(b); });
}

XmlApi::XmlApi() : XmlApi(OrderedJson::object()) {}

XmlApi::XmlApi(OrderedJson state) : impl_(std::make_shared<Impl>(std::move(state))) {}

OrderedJson XmlApi::State() const {
  base::MutexLock lock(mu_);
  return impl_->Dump();
}

void XmlApi::SetState(OrderedJson state) {
  base::MutexLock lock(mu_);
  impl_->Load(std::move(state));
}

void XmlApi::SetRules(OrderedJson rules) {
  base::MutexLock lock(mu_);
  impl_->state["rules"] = rules.is_array() ? std::move(rules) : OrderedJson::array();
}

std::string XmlApi::StateJson() const {
  return State().dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

bool XmlApi::SetStateJson(const std::string& json) {
  OrderedJson v = OrderedJson::parse(json, nullptr, false);
  if (v.is_discarded()) return false;
  SetState(std::move(v));
  return true;
}

bool XmlApi::SetRulesJson(const std::string& json) {
  OrderedJson v = OrderedJson::parse(json, nullptr, false);
  if (v.is_discarded()) return false;
  SetRules(std::move(v));
  return true;
}

XmlApi::Reply XmlApi::Handle(const std::string& method, const std::string& path,
                             const std::string& query, const std::string& body) {
  base::MutexLock lock(mu_);
  OrderedJson before = impl_->state;  // every change, open edits included, shows in the state
  Reply r = impl_->Handle(method, path, query, body);
  r.changed = impl_->state != before;
  return r;
}

}  // namespace fakes
