// The fake XML API's model (xml_api.h): its state and clock, answers, locks and edits, rules
// and the dispatcher; the visit list, patients, insurance and diseases; the treatment stages.
// Every member of XmlApi::Impl runs under XmlApi's mutex.
#include "kestrum/xml_api.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fakes {
namespace {

using J = OrderedJson;

// A code and its name, as the servers keep registered codes.
struct Code {
  // The registered code that a table lookup compares against, and the text returned for it.
  const char* code;
  const char* name;
};

// A non-string value, including a number, an object or null, reads as an empty string, so a caller
// never has to check types before comparing fields.
std::string T(const J& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Yields an empty string when obj is not an object or lacks the key, so a lookup on a missing
// record gives "" rather than throwing.
std::string T(const J& obj, const char* key) {
  return obj.is_object() && obj.contains(key) ? T(obj[key]) : std::string();
}

// Returns a reference to one static null for anything missing, so chained lookups such as
// Get(Get(b, "A"), "B") stay valid and end in null instead of throwing.
const J& Get(const J& obj, const char* key) {
  static const J kNull;
  return obj.is_object() && obj.contains(key) ? obj[key] : kNull;
}

// Keeps only the object items of an array and gives an empty array for any other value, so loops
// over parsed lists can skip type checks.
J Records(const J& v) {
  J out = J::array();
  if (v.is_array()) {
    for (const auto& x : v) {
      if (x.is_object()) out.push_back(x);
    }
  }
  return out;
}

// Left-pads with zeros up to width and never truncates: Pad(7, 4) gives "0007", while Pad(12345,
// 4) stays "12345".
std::string Pad(long n, int width) {
  std::string s = std::to_string(n);
  return s.size() >= std::size_t(width) ? s : std::string(width - s.size(), '0') + s;
}

// Parses the text of v with std::stol, so "12" gives 12 and "12abc" gives 12 from its prefix; an
// empty, non-numeric or non-string value gives 0, and so does a number out of range.
long Num(const J& v) {
  try {
    return std::stol(T(v));
  } catch (...) {
    return 0;
  }
}

// Linear search by exact code; an unknown code gives an empty name rather than an error.
std::string Lookup(std::span<const Code> table, const std::string& code) {
  for (const auto& [c, name] : table) {
    if (code == c) return name;
  }
  return {};
}

// Department codes and names that Stage2 and Treatment look up.
constexpr Code kDepartments[] = {
    {"01", "内科"}, {"02", "精神科"}, {"09", "小児科"}, {"10", "外科"}, {"13", "整形外科"}};

// Physician codes and names that Stage2 looks up when it fills the draft.
constexpr Code kPhysicians[] = {{"10001", "医師　一郎"}, {"10002", "医師　二郎"}};

// Registered codes come back as sets of the code and its name, as the servers keep them.
struct CodedField {
  // The request member that this entry rewrites.
  const char* field;
  const char* label;  // the key of the name beside "Data"
  // The table used to look up the name for the member's code.
  std::span<const Code> names;
};
constexpr Code kOccupations[] = {{"01", "会社員"}, {"02", "自営業"}, {"03", "学生"}};
constexpr Code kPatientClasses[] = {{"1", "一般"}, {"2", "職員"}};
// PatientRegister uses this to turn a plain code string into an object that holds "Data" and the
// looked-up name under the label key.
constexpr CodedField kCoded[] = {{"Occupation", "Name", kOccupations},
                                 {"Patient_Class", "Label", kPatientClasses}};

// Returns null for a member name that has no entry, which leaves that value as it was sent.
const CodedField* Coded(const std::string& field) {
  for (const auto& c : kCoded) {
    if (field == c.field) return &c;
  }
  return nullptr;
}

}  // namespace

// Holds the whole model: the JSON state that State() dumps and SetState() loads, plus open edits
// keyed by their Tolva_Uid, each also recorded as a lock entry in state["locks"].
struct XmlApi::Impl {
  struct Edit {
    // Each step checks this kind, so an insurance Tolva_Uid cannot drive a treatment stage and the
    // reverse.
    std::string kind;  // "medical" or "insurance"
    std::string patient, karte, tolva, mode;
    // For a medical edit, the treatment record that Stage2 and Stage3 fill in and that Stage3
    // copies into the vouchers.
    J draft = J::object();
    std::optional<J> staged;  // insurance being written: {"health": [...], "public": [...]}
  };

  // Top-level arrays and values the dispatcher reads and writes; Load fills in its defaults.
  J state;
  // Ordered by Tolva_Uid; only Open adds to it, and Close or Load removes entries.
  std::map<std::string, Edit> edits;
  // Only increases and is not reset by Load, so a Tolva_Uid is never reused within one Impl.
  long tolva_count = 0;

  // Runs Load so that every default key exists before the first request.
  explicit Impl(J s) { Load(std::move(s)); }

  // State, clock, answers, locks and edits, rules, the dispatcher.
  void Load(J s);
  J Dump() const;
  // Information_Date and Information_Time of now (the state's "now" when set), with the result.
  J Head(const std::string& code, const std::string& message) const;
  Reply Answer(const std::string& key, const J& fields, const std::string& code = "00",
               const std::string& message = "処理終了") const;
  Reply Error(const std::string& key, const std::string& code, const std::string& message,
              const J& detail = J::object()) const;
  J* Patient(const std::string& id);
  // The fields of a patient that answers repeat.
  static J Base(const J& p);
  bool LockedByOther(const std::string& id, const std::string& karte) const;
  bool Locked(const std::string& id) const;
  // Opens an edit and takes its lock.
  Edit& Open(const std::string& kind, const std::string& patient, const std::string& karte,
             const std::string& mode, J draft);
  void Close(const std::string& tolva);
  // Answers by the first matching rule, or runs the step.
  Reply Ruled(const std::string& path, const J& b, const std::string& key,
              const std::function<Reply()>& run);
  Reply Handle(const std::string& method, const std::string& path, const std::string& query,
               const std::string& body);

  // The visit list, patients, insurance combinations, diseases, the insurance edit.
  static J Combinations(const J& p);
  static J Combination(const J& p, const std::string& number);
  Reply VisitList(const J& b);
  Reply PatientGet(const std::string& query);
  Reply DiseaseGet(const J& b);
  Reply DiseaseRegister(const J& b);
  Reply PatientRegister(const J& b);
  static J InsuranceOf(const J& p, const std::optional<J>& staged);
  static J Apply(J current, const J& items, const char* mode_key, const char* id_key);
  static J Stage(const J& p, const J& b);
  Reply Insurance(const J& b);

  // The treatment stages.
  J Treatment(const Edit& e, const std::string& step);
  Reply Stage1(const J& b);
  Edit* EditFor(const J& b);
  Reply Stage2(const J& b);
  Reply Stage3(const J& b);
};

// --- state, clock, answers, locks and edits, rules, the dispatcher ---------------------------

void XmlApi::Impl::Load(J s) {
  // Starts from defaults, then lets each top-level key of s replace its default whole; a
  // non-object s leaves only the defaults.
  state = J::object();
  for (const char* k : {"patients", "vouchers", "locks", "rules"}) state[k] = J::array();
  state["diseases"] = J::object();
  // The first invoice number handed out; padded to seven digits it reads "0001000".
  state["next_invoice"] = 1000;
  state["unreadable_insurance"] = J::array();
  if (s.is_object()) {
    for (auto& [k, v] : s.items()) state[k] = v;
  }
  // Edits live outside the JSON state, so a reload would otherwise leave them pointing at patients
  // and locks that no longer exist.
  edits.clear();
}

// Adds a summary of each open edit under "edits"; drafts and staged insurance are not included.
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
  // A clock of at least 19 characters is split by position: characters 0 to 9 become the date and
  // 11 to 18 the time, skipping the separator at index 10. A shorter or missing "now" falls back
  // to the local wall clock.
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
  // Ordered JSON keeps these four keys first in every answer.
  return J{{"Information_Date", date},
           {"Information_Time", time},
           {"Api_Result", code},
           {"Api_Result_Message", message}};
}

// Fields are merged after the head, so a field with a head key such as Api_Result would replace
// it; the body is encoded under key as the document element's record.
XmlApi::Reply XmlApi::Impl::Answer(const std::string& key, const J& fields, const std::string& code,
                                   const std::string& message) const {
  J out = Head(code, message);
  for (const auto& [k, v] : fields.items()) out[k] = v;
  Reply r;
  r.body = TypedXml(key, out);
  return r;
}

// Errors share the success shape and are told apart only by their Api_Result code; detail supplies
// any extra members.
XmlApi::Reply XmlApi::Impl::Error(const std::string& key, const std::string& code,
                                  const std::string& message, const J& detail) const {
  return Answer(key, detail, code, message);
}

// Returns a pointer into state["patients"]; it stays valid only until that array changes, for
// example through a push_back in PatientRegister.
J* XmlApi::Impl::Patient(const std::string& id) {
  for (auto& p : state["patients"]) {
    if (T(p, "Patient_ID") == id) return &p;
  }
  return nullptr;
}

// Copies only the keys the patient actually has; absent ones are left out rather than set to null.
J XmlApi::Impl::Base(const J& p) {
  J out = J::object();
  for (const char* k : {"Patient_ID", "WholeName", "WholeName_inKana", "BirthDate", "Sex"}) {
    if (p.contains(k)) out[k] = p[k];
  }
  return out;
}

// True when the patient has a lock taken from a different Karte_Uid; a lock with the same karte
// does not count.
bool XmlApi::Impl::LockedByOther(const std::string& id, const std::string& karte) const {
  for (const auto& l : state["locks"]) {
    if (T(l, "Lock_Patient_ID") == id && T(l, "Lock_Karte_Uid") != karte) return true;
  }
  return false;
}

// True for any lock on the patient; callers check LockedByOther first so that the other-terminal
// error wins over this one.
bool XmlApi::Impl::Locked(const std::string& id) const {
  for (const auto& l : state["locks"]) {
    if (T(l, "Lock_Patient_ID") == id) return true;
  }
  return false;
}

XmlApi::Impl::Edit& XmlApi::Impl::Open(const std::string& kind, const std::string& patient,
                                       const std::string& karte, const std::string& mode, J draft) {
  // Ids run "tolva-1", "tolva-2" and so on from tolva_count, so edits[tolva] always creates a new
  // entry.
  std::string tolva = "tolva-" + std::to_string(++tolva_count);
  Edit& e = edits[tolva];
  e = Edit{kind, patient, karte, tolva, mode, std::move(draft), std::nullopt};
  // The lock's date and time come from Head, which follows the state's "now" when one is set.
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
  // Rebuilds the array without this edit's lock, so any other locks on the same patient stay in
  // place.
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
  // Writes carry the patient either at the top level or inside Patient_Information, as the
  // insurance edit does; both are checked.
  std::string patient = T(b, "Patient_ID");
  if (patient.empty()) patient = T(Get(b, "Patient_Information"), "Patient_ID");
  // Rules are tried in order, and each branch that acts returns, so only the first rule that
  // matches and still has uses left applies.
  for (auto& rule : state["rules"]) {
    if (T(rule, "path") != path) continue;
    // A rule that sets request_number or patient_id matches only requests with that exact value; a
    // rule without them matches every step on the path.
    if (rule.contains("request_number") && T(rule, "request_number") != T(b, "Request_Number")) {
      continue;
    }
    if (rule.contains("patient_id") && T(rule, "patient_id") != patient) continue;
    bool counted = rule.contains("times");
    // A rule whose times has reached zero is skipped, so the next rule or the real step runs
    // instead.
    if (counted && rule["times"].get<long>() <= 0) continue;
    // A select rule without times lets the step run once the request answers Select_Answer "Ok";
    // until then it answers the prompt below. A counted select rule always prompts and uses up one
    // of its times.
    bool select = rule.value("select", false);
    if (select && !counted && T(b, "Select_Answer") == "Ok") return run();
    // The decrement is written into state, so Handle reports the request as a change even when the
    // step itself changed nothing.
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
    // A code starting with "W" runs the real step and, when that step succeeded with "00", sends
    // its answer again under the warning code and message. A failed step keeps its own error.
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
  // No rule applied, so the step runs as if no rules existed.
  return run();
}

XmlApi::Reply XmlApi::Impl::Handle(const std::string& method, const std::string& path,
                                   const std::string& query, const std::string& body) {
  // An empty body counts as an empty record; a body that is not well-formed XML gets a 400 without
  // touching state.
  J b = J::object();
  if (!body.empty()) {
    bool ok = false;
    b = ParseTypedXml(body, &ok);
    if (!ok) return Reply{400, "bad xml", "text/plain"};
    // Makes sure the step handlers always get an object, whatever value the document parsed to.
    if (!b.is_object()) b = J::object();
  }
  std::string route = method + " " + path;
  // Reads are dispatched directly and never pass through the rules.
  if (route == "POST /visit/list") return VisitList(b);
  if (route == "POST /lock/list") {
    return Answer("lock_list_res", {{"Lock_Information", state["locks"]}});
  }
  if (route == "GET /patient/get") return PatientGet(query);
  if (route == "POST /disease/get") return DiseaseGet(b);
  // The writes: each answers under its key, and the rules apply to them.
  using Step = Reply (Impl::*)(const J&);
  // Maps each write route to the key its answer uses and the member function that runs it; an
  // unknown route gets a 404.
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
  // The lambda captures b by reference and runs inside Ruled's call, while b is still alive.
  return Ruled(path, b, write->second.first, [&] { return (this->*step)(b); });
}

// --- the visit list, patients, insurance combinations, diseases, the insurance edit ----------

// One combination per health insurance, each with every public insurance.
J XmlApi::Impl::Combinations(const J& p) {
  // Builds the public insurance list once; every combination carries the same full list.
  J publics = J::array();
  for (const auto& x : Records(Get(p, "PublicInsurance_Info"))) {
    J one = J::object();
    for (const char* k : {"PublicInsurance_Class", "PublicInsurance_Name", "PublicInsurer_Number",
                          "PublicInsuredPerson_Number"}) {
      if (x.contains(k)) one[k] = x[k];
    }
    publics.push_back(one);
  }
  J out = J::array();
  int i = 0;
  // Numbers follow the order of the stored health insurances: the first is "0001", the second
  // "0002". A patient with no health insurance has no combinations.
  for (const auto& h : Records(Get(p, "HealthInsurance_Info"))) {
    J c = J::object();
    c["Insurance_Combination_Number"] = Pad(++i, 4);
    for (const char* k :
         {"InsuranceProvider_Class", "InsuranceProvider_Number", "InsuranceProvider_WholeName",
          "HealthInsuredPerson_Symbol", "HealthInsuredPerson_Number"}) {
      if (h.contains(k)) c[k] = h[k];
    }
    c["PublicInsurance_Information"] = publics;
    for (const char* k :
         {"HealthInsuredPerson_Branch_Number", "RelationToInsuredPerson", "Certificate_StartDate",
          "Certificate_ExpiredDate", "Insurance_CheckDate"}) {
      if (h.contains(k)) c[k] = h[k];
    }
    out.push_back(c);
  }
  return out;
}

// Leaves out the per-certificate fields for use in treatment answers. An unknown number, an empty
// one included, gives an object whose only member is an empty Insurance_Combination_Number.
J XmlApi::Impl::Combination(const J& p, const std::string& number) {
  for (auto c : Combinations(p)) {
    if (T(c, "Insurance_Combination_Number") != number) continue;
    for (const char* k :
         {"HealthInsuredPerson_Branch_Number", "RelationToInsuredPerson", "Certificate_StartDate",
          "Certificate_ExpiredDate", "Insurance_CheckDate"}) {
      c.erase(k);
    }
    return c;
  }
  return J{{"Insurance_Combination_Number", ""}};
}

XmlApi::Reply XmlApi::Impl::VisitList(const J& b) {
  // Matches vouchers by exact string equality with Perform_Date, so a missing Visit_Date matches
  // only vouchers that have none.
  std::string date = T(b, "Visit_Date");
  J visits = J::array();
  for (const auto& v : state["vouchers"]) {
    if (T(v, "Perform_Date") != date) continue;
    // A voucher whose patient is gone still appears, with only its Patient_ID.
    J* p = Patient(T(v, "Patient_ID"));
    visits.push_back(
        {{"Department_Code", Get(v, "Department_Code")},
         {"Department_Name", Get(v, "Department_Name")},
         {"Physician_Code", Get(v, "Physician_Code")},
         {"Physician_WholeName", Get(v, "Physician_WholeName")},
         {"Voucher_Number", Get(v, "Invoice_Number")},
         {"Sequential_Number", Get(v, "Sequential_Number")},
         {"Insurance_Combination_Number", Get(v, "Insurance_Combination_Number")},
         {"Update_Date", Get(v, "Update_Date")},
         {"Update_Time", Get(v, "Update_Time")},
         {"Patient_Information", p ? Base(*p) : J{{"Patient_ID", Get(v, "Patient_ID")}}}});
  }
  // When no voucher falls on the date, the answer carries result code "21" and still includes
  // Visit_Date.
  if (visits.empty()) {
    return Answer("visit_list_res", {{"Visit_Date", date}}, "21", "対象の来院情報がありません");
  }
  return Answer("visit_list_res", {{"Visit_Date", date}, {"Visit_List_Information", visits}});
}

XmlApi::Reply XmlApi::Impl::PatientGet(const std::string& query) {
  std::string id;
  std::size_t start = 0;
  // Splits the query on '&' and keeps the last "id=" pair: "a=1&id=42" gives "42". An empty query
  // yields one empty pair and then stops.
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    std::string pair =
        query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (pair.rfind("id=", 0) == 0) id = pair.substr(3);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  J* p = Patient(id);
  if (!p) return Answer("patient_get_res", J::object(), "10", "該当する患者が存在しません");
  J info = *p;
  // The stored lists are replaced in the answer by the numbered combinations built from them.
  info.erase("HealthInsurance_Info");
  info.erase("PublicInsurance_Info");
  info["HealthInsurance_Information"] = Combinations(*p);
  return Answer("patient_get_res", {{"Patient_Information", info}});
}

XmlApi::Reply XmlApi::Impl::DiseaseGet(const J& b) {
  J* p = Patient(T(b, "Patient_ID"));
  if (!p) return Answer("disease_get_res", J::object(), "10", "該当する患者が存在しません");
  // Base_Date is taken as a month prefix and dates are compared as strings: a disease is listed
  // when it starts on or before the month prefix plus "-31" and has no end date or ends on or
  // after the prefix plus "-01".
  std::string month = T(b, "Base_Date");
  J out = J::array();
  // Diseases are stored per patient id under state["diseases"]; a patient with no entry gets an
  // empty list.
  for (const auto& d : Records(Get(state["diseases"], T(*p, "Patient_ID").c_str()))) {
    std::string end = T(d, "Disease_EndDate");
    if (T(d, "Disease_StartDate") <= month + "-31" && (end.empty() || end >= month + "-01")) {
      out.push_back(d);
    }
  }
  return Answer(
      "disease_get_res",
      {{"Base_Date", month}, {"Patient_Information", Base(*p)}, {"Disease_Information", out}});
}

XmlApi::Reply XmlApi::Impl::DiseaseRegister(const J& b) {
  J* p = Patient(T(b, "Patient_ID"));
  if (!p) return Error("disease_register_res", "E10", "該当する患者が存在しません");
  std::string id = T(*p, "Patient_ID");
  std::string dep = T(Get(b, "Diagnosis_Information"), "Department_Code");
  J items = Records(Get(b, "Disease_Information"));
  // Creates the patient's list on first use, and replaces a non-array value, so the push_back
  // below always acts on an array.
  J& stored = state["diseases"][id];
  if (!stored.is_array()) stored = J::array();
  for (auto d : items) {
    // An item without its own department inherits the one given in Diagnosis_Information before
    // the key comparison below.
    if (T(d, "Department_Code").empty()) d["Department_Code"] = dep;
    bool replaced = false;
    // A stored disease with the same code, department and start date is overwritten by the new
    // item; every such match is replaced, and the item is appended only if none matched.
    for (auto& s : stored) {
      if (T(s, "Disease_Code") == T(d, "Disease_Code") &&
          T(s, "Department_Code") == T(d, "Department_Code") &&
          T(s, "Disease_StartDate") == T(d, "Disease_StartDate")) {
        s = d;
        replaced = true;
      }
    }
    if (!replaced) stored.push_back(d);
  }
  // Disease_Count counts the object items sent, including those that replaced stored ones.
  return Answer(
      "disease_register_res",
      {{"Patient_Information", Base(*p)}, {"Disease_Count", std::to_string(items.size())}}, "00",
      "登録終了");
}

XmlApi::Reply XmlApi::Impl::PatientRegister(const J& b) {
  std::string id = T(b, "Patient_ID");
  // The id is checked first, so an empty id gives "E02" even when the rest of the request is
  // valid.
  if (id.empty()) return Error("patient_register_res", "E02", "患者番号がありません");
  if (Patient(id)) return Error("patient_register_res", "E01", "登録済みの患者番号です");
  // The new patient is the request itself, minus the sent insurance, which only the insurance edit
  // can set.
  J p = b;
  p.erase("HealthInsurance_Information");
  std::vector<std::string> empty_lists;
  // Values are rewritten in place while iterating; keys are erased only after the loop, because
  // erasing during it would break the iteration.
  for (auto& [k, v] : p.items()) {
    if (v.is_array()) {
      // An item the form left empty is no item.
      J kept = J::array();
      for (const auto& x : v) {
        if (!(x.is_object() && x.empty())) kept.push_back(x);
      }
      v = kept;
      if (kept.empty()) empty_lists.push_back(k);
    } else if (const CodedField* coded = v.is_string() ? Coded(k) : nullptr) {
      std::string code = v.get<std::string>();
      v = J{{"Data", code}, {coded->label, Lookup(coded->names, code)}};
    }
  }
  for (const auto& k : empty_lists) p.erase(k);
  // New patients start with no first visit and empty insurance lists; Stage3 and the insurance
  // edit fill these later.
  p["FirstVisit_Date"] = "";
  p["HealthInsurance_Info"] = J::array();
  p["PublicInsurance_Info"] = J::array();
  state["patients"].push_back(p);
  return Answer("patient_register_res", {{"Patient_Information", Base(p)}}, "00", "登録終了");
}

// Shows the staged lists while an edit has them, otherwise the patient's stored lists, in the
// nested shape the requests use.
J XmlApi::Impl::InsuranceOf(const J& p, const std::optional<J>& staged) {
  return {{"HealthInsurance_Information",
           {{"HealthInsurance_Info",
             staged ? (*staged)["health"] : Records(Get(p, "HealthInsurance_Info"))}}},
          {"PublicInsurance_Information",
           {{"PublicInsurance_Info",
             staged ? (*staged)["public"] : Records(Get(p, "PublicInsurance_Info"))}}}};
}

// New appends with a fresh id, Modify replaces, Delete removes.
J XmlApi::Impl::Apply(J current, const J& items, const char* mode_key, const char* id_key) {
  // Items are applied in order, so an item can act on one added earlier in the same list. The mode
  // key is removed before the item is stored.
  for (auto item : items) {
    std::string mode = T(item, mode_key);
    item.erase(mode_key);
    // The new id is one more than the largest numeric id present: ids "1" and "3" give "4", and
    // ids that do not parse count as 0.
    if (mode == "New") {
      long next = 0;
      for (const auto& x : current) next = std::max(next, Num(Get(x, id_key)));
      item[id_key] = std::to_string(next + 1);
      current.push_back(item);
    } else {
      // Modify merges the sent fields over the first item with the same id, and Delete removes it.
      // An unmatched id, or a mode other than these, changes nothing.
      for (std::size_t i = 0; i < current.size(); ++i) {
        if (T(current[i], id_key) != T(item, id_key)) continue;
        if (mode == "Modify") {
          for (auto& [k, v] : item.items()) current[i][k] = v;
        } else if (mode == "Delete") {
          current.erase(current.begin() + long(i));
        }
        break;
      }
    }
  }
  return current;
}

// Always starts from the patient's stored lists, not from an earlier staging, so each write in the
// same edit replaces the previous staging rather than adding to it.
J XmlApi::Impl::Stage(const J& p, const J& b) {
  return {
      {"health", Apply(Records(Get(p, "HealthInsurance_Info")),
                       Records(Get(Get(b, "HealthInsurance_Information"), "HealthInsurance_Info")),
                       "InsuranceProvider_Mode", "InsuranceProvider_Id")},
      {"public", Apply(Records(Get(p, "PublicInsurance_Info")),
                       Records(Get(Get(b, "PublicInsurance_Information"), "PublicInsurance_Info")),
                       "PublicInsurance_Mode", "PublicInsurance_Id")}};
}

XmlApi::Reply XmlApi::Impl::Insurance(const J& b) {
  const std::string key = "insurance_edit_res";
  std::string step = T(b, "Request_Number");
  std::string id = T(Get(b, "Patient_Information"), "Patient_ID");
  std::string karte = T(b, "Karte_Uid");
  // Cancel closes only an insurance edit with this Tolva_Uid. It needs no patient and answers
  // success even when there was nothing to close.
  if (step == "99") {
    auto it = edits.find(T(b, "Tolva_Uid"));
    if (it != edits.end() && it->second.kind == "insurance") Close(it->first);
    return Answer(key, {{"Request_Number", step}});
  }
  J* p = Patient(id);
  if (!p) return Error(key, "E10", "該当する患者が存在しません");
  // Step "01" opens the edit and returns the stored insurance. Later steps must present the
  // Tolva_Uid from this answer for the same patient.
  if (step == "01") {
    if (LockedByOther(id, karte)) return Error(key, "E90", "他端末で使用中です");
    if (Locked(id)) return Error(key, "E91", "前回の編集が終了していません");
    Edit& e = Open("insurance", id, karte, "", J::object());
    J fields = {{"Request_Number", step},
                {"Karte_Uid", karte},
                {"Tolva_Uid", e.tolva},
                {"Patient_Information", Base(*p)}};
    J insurance = InsuranceOf(*p, std::nullopt);
    for (auto& [k, v] : insurance.items()) fields[k] = v;
    return Answer(key, fields);
  }
  auto it = edits.find(T(b, "Tolva_Uid"));
  if (it == edits.end() || it->second.kind != "insurance" || it->second.patient != id) {
    return Error(key, "E20", "編集中の情報がありません");
  }
  Edit& e = it->second;
  bool writes =
      b.contains("HealthInsurance_Information") || b.contains("PublicInsurance_Information");
  if (step == "02") {
    // Patient ids listed in state["unreadable_insurance"] make a plain read fail with "E40". The
    // list must hold the id as a string to match, and a request that writes insurance still
    // succeeds.
    bool unreadable =
        std::find(state["unreadable_insurance"].begin(), state["unreadable_insurance"].end(),
                  J(id)) != state["unreadable_insurance"].end();
    if (unreadable && !writes) return Error(key, "E40", "保険情報を読み込めません");
    if (writes) e.staged = Stage(*p, b);
    J fields = {{"Request_Number", step},
                {"Karte_Uid", karte},
                {"Tolva_Uid", e.tolva},
                {"Patient_Information", Base(*p)}};
    J insurance = InsuranceOf(*p, e.staged);
    for (auto& [k, v] : insurance.items()) fields[k] = v;
    return Answer(key, fields);
  }
  if (step == "03") {
    // The commit uses insurance sent with it when there is any, otherwise what step "02" staged.
    // With neither, the stored insurance stays as it is but the edit is still closed.
    std::optional<J> staged = writes ? std::optional<J>(Stage(*p, b)) : e.staged;
    if (staged) {
      std::string day = Head("00", "")["Information_Date"];
      J health = (*staged)["health"];
      // Every committed health insurance gets today's date, taken from the clock Head uses, as its
      // check date.
      for (auto& h : health) h["Insurance_CheckDate"] = day;
      (*p)["HealthInsurance_Info"] = health;
      (*p)["PublicInsurance_Info"] = (*staged)["public"];
    }
    Close(e.tolva);
    return Answer(key, {{"Request_Number", step}, {"Patient_Information", Base(*p)}}, "00",
                  "登録終了");
  }
  // Any step other than "01", "02", "03" or "99" gets "E03", once the patient and the edit have
  // been checked.
  return Error(key, "E03", "リクエスト番号が違います");
}

// --- the treatment stages ------------------------------------------------------------------

J XmlApi::Impl::Treatment(const Edit& e, const std::string& step) {
  // Builds the answer shared by all treatment stages from the draft. A patient removed since the
  // edit opened gives an empty patient record, holding only the insurance, and an empty
  // combination.
  const J& t = e.draft;
  J* p = Patient(e.patient);
  // The combination is looked up again on every call by the draft's number, so insurance changes
  // made meanwhile show in later stages.
  J combo = p ? Combination(*p, T(t, "Insurance_Combination_Number")) : J::object();
  J info = p ? Base(*p) : J::object();
  info["HealthInsurance_Information"] = combo;
  std::string dep_name = T(t, "Department_Name");
  // A draft copied from a voucher already has the name; a new draft gets it from the department
  // code.
  if (dep_name.empty()) dep_name = Lookup(kDepartments, T(t, "Department_Code"));
  // Members the draft lacks are sent as an empty string or an empty object, so every stage answer
  // has the same set of keys.
  auto or_empty = [&](const char* k, const J& fallback) { return t.contains(k) ? t[k] : fallback; };
  return {{"Request_Number", step},
          {"Karte_Uid", e.karte},
          {"Tolva_Uid", e.tolva},
          {"Perform_Date", or_empty("Perform_Date", "")},
          {"Invoice_Number", or_empty("Invoice_Number", "")},
          {"Outside_Class", or_empty("Outside_Class", "")},
          {"Patient_Information", info},
          {"HealthInsurance_Information", combo},
          {"Department_Code", or_empty("Department_Code", "")},
          {"Department_Name", dep_name},
          {"Physician_Code", or_empty("Physician_Code", "")},
          {"Physician_WholeName", or_empty("Physician_WholeName", "")},
          {"Medical_Information", or_empty("Medical_Information", J::object())},
          {"Ic_All_Code", or_empty("Ic_All_Code", "")},
          {"Cd_Information", or_empty("Cd_Information", J::object())},
          {"Cd_Sub_Information2", or_empty("Cd_Sub_Information2", J::object())}};
}

XmlApi::Reply XmlApi::Impl::Stage1(const J& b) {
  const std::string key = "medical_stage1_res";
  std::string step = T(b, "Request_Number");
  std::string id = T(b, "Patient_ID");
  std::string karte = T(b, "Karte_Uid");
  // Cancel closes every medical edit of this patient from this karte. Their ids are collected
  // first because Close erases entries from the map being walked.
  if (step == "99") {
    std::vector<std::string> mine;
    for (const auto& [tolva, e] : edits) {
      if (e.kind == "medical" && e.patient == id && e.karte == karte) mine.push_back(tolva);
    }
    for (const auto& tolva : mine) Close(tolva);
    return Answer(key, {{"Request_Number", step}});
  }
  if (step != "01") return Error(key, "E03", "リクエスト番号が違います");
  J* p = Patient(id);
  if (!p) return Error(key, "E10", "該当する患者が存在しません");
  if (LockedByOther(id, karte)) return Error(key, "E90", "他端末で使用中です");
  if (Locked(id)) return Error(key, "E91", "前回の編集が終了していません");
  std::string date = T(b, "Perform_Date");
  J draft;
  // In Modify mode the draft is a copy of an existing voucher, and the later stages leave it
  // unchanged and store nothing new.
  if (T(b, "Patient_Mode") == "Modify") {
    const J* v = nullptr;
    // The last voucher that matches patient, invoice number and date wins.
    for (const auto& x : state["vouchers"]) {
      if (T(x, "Patient_ID") == id && T(x, "Invoice_Number") == T(b, "Invoice_Number") &&
          T(x, "Perform_Date") == date) {
        v = &x;
      }
    }
    if (!v) return Error(key, "E30", "伝票番号が存在しません");
    std::string main = T(*v, "Main_Invoice_Number");
    // A voucher with a main invoice is replaced by the last voucher carrying that invoice number,
    // without checking its patient or date.
    if (!main.empty()) {
      for (const auto& x : state["vouchers"]) {
        if (T(x, "Invoice_Number") == main) v = &x;
      }
    }
    draft = *v;
  } else {
    const J& d = Get(b, "Diagnosis_Information");
    const J& wanted = Get(d, "HealthInsurance_Information");
    std::string number;
    // A new treatment names its insurance by provider, symbol and number; it must match one of the
    // patient's combinations or the request fails with "E13". With no provider given, the
    // combination number stays empty.
    if (!T(wanted, "InsuranceProvider_Number").empty()) {
      for (const auto& c : Combinations(*p)) {
        if (T(c, "InsuranceProvider_Number") == T(wanted, "InsuranceProvider_Number") &&
            T(c, "HealthInsuredPerson_Symbol") == T(wanted, "HealthInsuredPerson_Symbol") &&
            T(c, "HealthInsuredPerson_Number") == T(wanted, "HealthInsuredPerson_Number")) {
          number = T(c, "Insurance_Combination_Number");
          break;
        }
      }
      if (number.empty()) return Error(key, "E13", "保険組合せが存在しません");
    }
    draft = {{"Patient_ID", id},
             {"Perform_Date", date},
             {"Department_Code", T(d, "Department_Code")},
             {"Insurance_Combination_Number", number},
             {"Medical_Information", {{"OffTime", T(Get(d, "Medical_Information"), "OffTime")}}},
             {"Invoice_Number", ""}};
  }
  // Opened only after every check has passed, so a failed request leaves no lock behind.
  Edit& e = Open("medical", id, karte, T(b, "Patient_Mode"), draft);
  return Answer(key, Treatment(e, step));
}

XmlApi::Impl::Edit* XmlApi::Impl::EditFor(const J& b) {
  // Finds the open medical edit by Tolva_Uid and returns null when it is missing, of the other
  // kind, or belongs to a different patient.
  auto it = edits.find(T(b, "Tolva_Uid"));
  if (it == edits.end() || it->second.kind != "medical" ||
      it->second.patient != T(b, "Patient_ID")) {
    return nullptr;
  }
  return &it->second;
}

XmlApi::Reply XmlApi::Impl::Stage2(const J& b) {
  const std::string key = "medical_stage2_res";
  std::string step = T(b, "Request_Number");
  Edit* e = EditFor(b);
  if (!e) return Error(key, "E20", "編集中の情報がありません");
  // The edit is looked up before the step is checked, so an unknown Tolva_Uid gives "E20" even for
  // a wrong step.
  if (step != "02" && step != "03") return Error(key, "E03", "リクエスト番号が違います");
  if (e->mode != "Modify") {
    const J& d = Get(b, "Diagnosis_Information");
    J& t = e->draft;
    // The department stays as the draft had it unless the request names one; physician, outside
    // class and treatment details are replaced on every call.
    if (!T(d, "Department_Code").empty()) t["Department_Code"] = T(d, "Department_Code");
    t["Department_Name"] = Lookup(kDepartments, T(t, "Department_Code"));
    t["Physician_Code"] = T(d, "Physician_Code");
    t["Physician_WholeName"] = Lookup(kPhysicians, T(d, "Physician_Code"));
    t["Outside_Class"] = T(d, "Outside_Class");
    J medical =
        Get(d, "Medical_Information").is_object() ? Get(d, "Medical_Information") : J::object();
    // OffTime is taken from Medical_OffTime beside the record, overriding any OffTime inside it.
    medical["OffTime"] = T(d, "Medical_OffTime");
    t["Medical_Information"] = medical;
    long points = 0;
    // Points sum each item's money times its count, where a missing or zero count counts once:
    // money 100 with count 3 gives 300, and with no count gives 100.
    for (const auto& m : Records(Get(medical, "Medical_Info"))) {
      long n = Num(Get(m, "Medical_Class_Number"));
      points += Num(Get(m, "Medical_Class_Money")) * (n > 0 ? n : 1);
    }
    t["Points"] = points;
    // Step "03" assigns an invoice number only once per draft, taking the counter's value and
    // moving it on: 1000 becomes "0001000" and the counter goes to 1001.
    if (step == "03" && T(t, "Invoice_Number").empty()) {
      long next = state["next_invoice"].get<long>();
      state["next_invoice"] = next + 1;
      t["Invoice_Number"] = Pad(next, 7);
    }
  }
  return Answer(key, Treatment(*e, step));
}

XmlApi::Reply XmlApi::Impl::Stage3(const J& b) {
  const std::string key = "medical_stage3_res";
  std::string step = T(b, "Request_Number");
  Edit* e = EditFor(b);
  if (!e) return Error(key, "E20", "編集中の情報がありません");
  J& t = e->draft;
  if (e->mode != "Modify") {
    const J& cd = Get(b, "Cd_Information");
    // The billed amount is 30% of ten times the points, rounded to the nearest ten: 123 points
    // give 123 × 10 × 0.3 / 10 = 36.9, rounded to 37, times 10 = "370".
    long points = t.contains("Points") ? t["Points"].get<long>() : 0;
    std::string billed =
        std::to_string(long(std::lround(static_cast<double>(points) * 10 * 0.3 / 10.0)) * 10);
    t["Ic_All_Code"] = T(b, "Ic_All_Code");
    t["Cd_Information"] = {{"Ic_Code", T(b, "Ic_Code")},
                           {"Ic_Request_Code", T(b, "Ic_Request_Code")},
                           {"Ac_Money", billed},
                           {"Ic_Money", T(cd, "Ic_Money")},
                           {"Re_Money", T(cd, "Re_Money")},
                           {"Ad_Money1", T(cd, "Ad_Money1")},
                           {"Ad_Money2", T(cd, "Ad_Money2")},
                           {"Cd_Information2",
                            {{"Old_Money_Information",
                              {{"Old_Ac_Money", billed},
                               {"Old_Ic_Money", T(cd, "Ic_Money")},
                               {"Old_Re_Money", T(cd, "Re_Money")},
                               {"Old_Ad_Money1", T(cd, "Ad_Money1")},
                               {"Old_Ad_Money2", T(cd, "Ad_Money2")}}}}}};
    J subs = J::array();
    J changes = Records(Get(cd, "Cd_Change_Information"));
    // Change lines sent with the request become one sub-entry each. Without them a single entry
    // repeats the draft's combination and department with the request's amounts.
    if (!changes.empty()) {
      for (const auto& c : changes) {
        subs.push_back({{"Sub_Change_Info",
                         {{"Insurance_Combination_Number", Get(c, "Insurance_Combination_Number")},
                          {"Department_Code", Get(c, "Department_Code")}}},
                        {"Ic_Money", Get(c, "Cd_Ic_Money")},
                        {"Ad_Money1", Get(c, "Cd_Ad_Money1")},
                        {"Ad_Money2", Get(c, "Cd_Ad_Money2")}});
      }
    } else {
      subs.push_back({{"Sub_Change_Info",
                       {{"Insurance_Combination_Number", T(t, "Insurance_Combination_Number")},
                        {"Department_Code", T(t, "Department_Code")}}},
                      {"Ic_Money", T(cd, "Ic_Money")},
                      {"Ad_Money1", T(cd, "Ad_Money1")},
                      {"Ad_Money2", T(cd, "Ad_Money2")}});
    }
    t["Cd_Sub_Information2"] = {{"Cd_Sub_Info2", subs}};
  }
  // Step "04", and "05" without Request_Mode "Finish", only show the draft as built so far and
  // keep the edit open.
  if (step == "04" || (step == "05" && T(b, "Request_Mode") != "Finish")) {
    return Answer(key, Treatment(*e, step));
  }
  if (step != "05") return Error(key, "E03", "リクエスト番号が違います");
  if (e->mode != "Modify") {
    J head = Head("00", "");
    long seq = 1;
    // The sequential number is one more than the vouchers the patient already has on that date in
    // that department: with two already stored it is "3".
    for (const auto& v : state["vouchers"]) {
      if (T(v, "Patient_ID") == e->patient && T(v, "Perform_Date") == T(t, "Perform_Date") &&
          T(v, "Department_Code") == T(t, "Department_Code")) {
        ++seq;
      }
    }
    J stored = t;
    // Points are used only to work out the billing and are not kept in the voucher.
    stored.erase("Points");
    // The invoice number is assigned here when step "03" of Stage2 never ran, drawing from the
    // same counter.
    if (T(stored, "Invoice_Number").empty()) {
      long next = state["next_invoice"].get<long>();
      state["next_invoice"] = next + 1;
      stored["Invoice_Number"] = Pad(next, 7);
    }
    stored["Sequential_Number"] = std::to_string(seq);
    stored["Update_Date"] = head["Information_Date"];
    stored["Update_Time"] = head["Information_Time"];
    state["vouchers"].push_back(stored);
    if (J* p = Patient(e->patient)) {
      std::string first = T(*p, "FirstVisit_Date");
      // FirstVisit_Date becomes the earliest perform date by string comparison; an empty value is
      // always replaced.
      if (first.empty() || first > T(t, "Perform_Date")) {
        (*p)["FirstVisit_Date"] = T(t, "Perform_Date");
      }
    }
  }
  // The answer is built before Close, because Close erases the edit that e points to.
  J answer = Treatment(*e, step);
  Close(e->tolva);
  return Answer(key, answer, "00", "登録終了");
}

// Delegates with an empty object, so Load fills every default key.
XmlApi::XmlApi() : XmlApi(OrderedJson::object()) {}

XmlApi::XmlApi(OrderedJson state) : impl_(std::make_shared<Impl>(std::move(state))) {}

// Copies the state under the lock, so the caller gets a copy that later requests do not change.
OrderedJson XmlApi::State() const {
  base::MutexLock lock(mu_);
  return impl_->Dump();
}

// Replaces the whole state and drops every open edit.
void XmlApi::SetState(OrderedJson state) {
  base::MutexLock lock(mu_);
  impl_->Load(std::move(state));
}

void XmlApi::SetRules(OrderedJson rules) {
  base::MutexLock lock(mu_);
  // Replaces only the rules; a value that is not an array clears them.
  impl_->state["rules"] = rules.is_array() ? std::move(rules) : OrderedJson::array();
}

std::string XmlApi::StateJson() const {
  // Compact output; invalid UTF-8 in strings is replaced rather than making dump throw.
  return State().dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

bool XmlApi::SetStateJson(const std::string& json) {
  // Parses without exceptions; on bad JSON it returns false and leaves the current state
  // untouched.
  OrderedJson v = OrderedJson::parse(json, nullptr, false);
  if (v.is_discarded()) return false;
  SetState(std::move(v));
  return true;
}

bool XmlApi::SetRulesJson(const std::string& json) {
  // Bad JSON returns false and keeps the current rules; valid JSON that is not an array clears
  // them through SetRules.
  OrderedJson v = OrderedJson::parse(json, nullptr, false);
  if (v.is_discarded()) return false;
  SetRules(std::move(v));
  return true;
}

XmlApi::Reply XmlApi::Handle(const std::string& method, const std::string& path,
                             const std::string& query, const std::string& body) {
  // The whole request runs under the one mutex, so requests never interleave and each sees the
  // result of the one before.
  base::MutexLock lock(mu_);
  OrderedJson before = impl_->state;  // every change, open edits included, shows in the state
  Reply r = impl_->Handle(method, path, query, body);
  // Compares the whole state, so a consumed rule use, a new lock or an advanced invoice counter
  // all count as a change.
  r.changed = impl_->state != before;
  return r;
}

}  // namespace fakes
