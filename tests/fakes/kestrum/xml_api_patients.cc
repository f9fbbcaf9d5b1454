// The fake XML API: the visit list, patients and their insurance combinations, diseases, and
// the insurance edit.
#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "kestrum/xml_api_model.h"

namespace fakes {
namespace {

// Registered codes come back as sets of the code and its name, as the servers keep them.
struct CodedField {
  // The patient field whose plain code PatientRegister expands.
  const char* field;
  const char* label;  // the key of the name beside "Data"
  std::span<const xml_model::Code> names;
};
// Occupation codes: with Coded, PatientRegister turns Occupation "01" into an object with "Data"
// "01" and "Name" holding its name from this table.
constexpr xml_model::Code kOccupations[] = {{"01", "会社員"}, {"02", "自営業"}, {"03", "学生"}};
constexpr xml_model::Code kPatientClasses[] = {{"1", "一般"}, {"2", "職員"}};
// Occupation names go under "Name", Patient_Class names under "Label".
constexpr CodedField kCoded[] = {{"Occupation", "Name", kOccupations},
                                 {"Patient_Class", "Label", kPatientClasses}};

// The table entry for a field name, or null when the field is not coded.
const CodedField* Coded(const std::string& field) {
  for (const auto& c : kCoded) {
    if (field == c.field) return &c;
  }
  return nullptr;
}

}  // namespace

using namespace xml_model;

// One combination per health insurance, each with every public insurance.
J XmlApi::Impl::Combinations(const J& p) {
  // The public insurances are copied once, with only these four keys, and every combination gets
  // the same list.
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
  for (const auto& h : Records(Get(p, "HealthInsurance_Info"))) {
    J c = J::object();
    // Numbers follow the order of HealthInsurance_Info, the first "0001", the second "0002";
    // removing an entry renumbers those after it.
    c["Insurance_Combination_Number"] = Pad(++i, 4);
    for (const char* k :
         {"InsuranceProvider_Class", "InsuranceProvider_Number", "InsuranceProvider_WholeName",
          "HealthInsuredPerson_Symbol", "HealthInsuredPerson_Number"}) {
      if (h.contains(k)) c[k] = h[k];
    }
    c["PublicInsurance_Information"] = publics;
    // These keys are added after PublicInsurance_Information, so in the ordered JSON they follow
    // it; Combination strips them again.
    for (const char* k :
         {"HealthInsuredPerson_Branch_Number", "RelationToInsuredPerson", "Certificate_StartDate",
          "Certificate_ExpiredDate", "Insurance_CheckDate"}) {
      if (h.contains(k)) c[k] = h[k];
    }
    out.push_back(c);
  }
  return out;
}

// The combination with this number, without the certificate and check fields; an unknown or empty
// number gives an object holding only an empty Insurance_Combination_Number.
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
  std::string date = T(b, "Visit_Date");
  J visits = J::array();
  // Each voucher whose Perform_Date equals Visit_Date is one visit, in stored order; a voucher
  // whose patient is gone carries only its Patient_ID.
  for (const auto& v : state["vouchers"]) {
    if (T(v, "Perform_Date") != date) continue;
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
  // No visit answers code 21 with the date and no list, not an error.
  if (visits.empty()) {
    return Answer("visit_list_res", {{"Visit_Date", date}}, "21", "対象の来院情報がありません");
  }
  return Answer("visit_list_res", {{"Visit_Date", date}, {"Visit_List_Information", visits}});
}

XmlApi::Reply XmlApi::Impl::PatientGet(const std::string& query) {
  std::string id;
  std::size_t start = 0;
  // Splits the query at '&'; the last "id=" pair wins and its value is taken as is, without URL
  // decoding: "x=1&id=00012" gives "00012".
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
  // The answer is the stored patient with the raw insurance lists replaced by the numbered
  // combinations.
  J info = *p;
  info.erase("HealthInsurance_Info");
  info.erase("PublicInsurance_Info");
  info["HealthInsurance_Information"] = Combinations(*p);
  return Answer("patient_get_res", {{"Patient_Information", info}});
}

XmlApi::Reply XmlApi::Impl::DiseaseGet(const J& b) {
  J* p = Patient(T(b, "Patient_ID"));
  if (!p) return Answer("disease_get_res", J::object(), "10", "該当する患者が存在しません");
  // Base_Date is a year-month; a disease is listed when it starts by day 31 of that month and has
  // no end or ends on day 1 or later, all by text comparison.
  std::string month = T(b, "Base_Date");
  J out = J::array();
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
  // Creates the patient's disease list on first use, replacing any non-array value.
  J& stored = state["diseases"][id];
  if (!stored.is_array()) stored = J::array();
  for (auto d : items) {
    // An item without a department takes the one from Diagnosis_Information.
    if (T(d, "Department_Code").empty()) d["Department_Code"] = dep;
    bool replaced = false;
    for (auto& s : stored) {
      // An item with the same code, department and start date overwrites every such stored entry;
      // otherwise it is appended.
      if (T(s, "Disease_Code") == T(d, "Disease_Code") &&
          T(s, "Department_Code") == T(d, "Department_Code") &&
          T(s, "Disease_StartDate") == T(d, "Disease_StartDate")) {
        s = d;
        replaced = true;
      }
    }
    if (!replaced) stored.push_back(d);
  }
  // Disease_Count counts the items received, replaced or new alike.
  return Answer(
      "disease_register_res",
      {{"Patient_Information", Base(*p)}, {"Disease_Count", std::to_string(items.size())}}, "00",
      "登録終了");
}

XmlApi::Reply XmlApi::Impl::PatientRegister(const J& b) {
  std::string id = T(b, "Patient_ID");
  // An empty Patient_ID is E02 and one already taken is E01; no id is generated here.
  if (id.empty()) return Error("patient_register_res", "E02", "患者番号がありません");
  if (Patient(id)) return Error("patient_register_res", "E01", "登録済みの患者番号です");
  J p = b;
  // Insurance sent with the registration is not stored; the patient starts with empty insurance
  // lists.
  p.erase("HealthInsurance_Information");
  std::vector<std::string> empty_lists;
  for (auto& [k, v] : p.items()) {
    if (v.is_array()) {
      // An item the form left empty is no item.
      J kept = J::array();
      for (const auto& x : v) {
        if (!(x.is_object() && x.empty())) kept.push_back(x);
      }
      v = kept;
      // Lists left empty are noted and erased after the loop, since erasing while iterating
      // items() would invalidate the iteration.
      if (kept.empty()) empty_lists.push_back(k);
    } else if (const CodedField* coded = v.is_string() ? Coded(k) : nullptr) {
      std::string code = v.get<std::string>();
      v = J{{"Data", code}, {coded->label, Lookup(coded->names, code)}};
    }
  }
  for (const auto& k : empty_lists) p.erase(k);
  // FirstVisit_Date stays empty until Stage3 stores the first treatment.
  p["FirstVisit_Date"] = "";
  p["HealthInsurance_Info"] = J::array();
  p["PublicInsurance_Info"] = J::array();
  state["patients"].push_back(p);
  return Answer("patient_register_res", {{"Patient_Information", Base(p)}}, "00", "登録終了");
}

// The insurance lists an answer shows: the staged lists once the edit has written some, else the
// stored ones.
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
  // The mode key is removed so it is never stored.
  for (auto item : items) {
    std::string mode = T(item, mode_key);
    item.erase(mode_key);
    if (mode == "New") {
      // A new item's id is one more than the largest numeric id in the list: ids "1" and "3" give
      // "4", and an empty list gives "1".
      long next = 0;
      for (const auto& x : current) next = std::max(next, Num(Get(x, id_key)));
      item[id_key] = std::to_string(next + 1);
      current.push_back(item);
    } else {
      // Modify merges the item's fields into the first entry with the same id and Delete removes
      // it; no match, or any other mode, leaves the list unchanged.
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

// Applies the request's health and public items to the patient's stored lists, not to an earlier
// staging, so each write starts from the stored insurance.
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
  // Step 99 ends only an insurance edit named by Tolva_Uid, and answers the same whether one was
  // open or not.
  if (step == "99") {
    auto it = edits.find(T(b, "Tolva_Uid"));
    if (it != edits.end() && it->second.kind == "insurance") Close(it->first);
    return Answer(key, {{"Request_Number", step}});
  }
  J* p = Patient(id);
  if (!p) return Error(key, "E10", "該当する患者が存在しません");
  // Step 01 takes the lock and answers the stored insurance with the new Tolva_Uid.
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
  // Later steps need the open insurance edit of this same patient.
  if (it == edits.end() || it->second.kind != "insurance" || it->second.patient != id) {
    return Error(key, "E20", "編集中の情報がありません");
  }
  Edit& e = it->second;
  bool writes =
      b.contains("HealthInsurance_Information") || b.contains("PublicInsurance_Information");
  if (step == "02") {
    // A patient listed in unreadable_insurance fails step 02 with E40 only when the request writes
    // nothing.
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
    // Items sent with step 03 win over anything staged by step 02; with neither, nothing is
    // written, but the edit still closes.
    std::optional<J> staged = writes ? std::optional<J>(Stage(*p, b)) : e.staged;
    if (staged) {
      std::string day = Head("00", "")["Information_Date"];
      J health = (*staged)["health"];
      // Every health insurance written gets the fake clock's date as Insurance_CheckDate.
      for (auto& h : health) h["Insurance_CheckDate"] = day;
      (*p)["HealthInsurance_Info"] = health;
      (*p)["PublicInsurance_Info"] = (*staged)["public"];
    }
    Close(e.tolva);
    return Answer(key, {{"Request_Number", step}, {"Patient_Information", Base(*p)}}, "00",
                  "登録終了");
  }
  return Error(key, "E03", "リクエスト番号が違います");
}

}  // namespace fakes
