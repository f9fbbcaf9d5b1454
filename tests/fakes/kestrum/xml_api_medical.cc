// The fake XML API: the treatment stages (read in modify mode, or written as a new one).
#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "kestrum/xml_api_model.h"

namespace fakes {
namespace {

// Department names used by Lookup; Treatment and Stage2 fill Department_Name from this table, and
// a code not listed gets an empty name.
constexpr xml_model::Code kDepartments[] = {
    {"01", "内科"}, {"02", "精神科"}, {"09", "小児科"}, {"10", "外科"}, {"13", "整形外科"}};

// Physician names that Stage2 copies into Physician_WholeName; an unlisted Physician_Code leaves
// it empty.
constexpr xml_model::Code kPhysicians[] = {{"10001", "医師　一郎"}, {"10002", "医師　二郎"}};

}  // namespace

using namespace xml_model;

// Builds the answer every treatment stage returns, from the edit's draft. The combination is
// looked up in the patient's current insurance by the draft's Insurance_Combination_Number, so a
// number that matches nothing, or a missing patient, gives an empty combination or object; the
// same combination is placed inside Patient_Information and at the top level.
J XmlApi::Impl::Treatment(const Edit& e, const std::string& step) {
  const J& t = e.draft;
  J* p = Patient(e.patient);
  J combo = p ? Combination(*p, T(t, "Insurance_Combination_Number")) : J::object();
  J info = p ? Base(*p) : J::object();
  info["HealthInsurance_Information"] = combo;
  std::string dep_name = T(t, "Department_Name");
  // A stored voucher keeps its own Department_Name; only a draft without one falls back to the
  // table.
  if (dep_name.empty()) dep_name = Lookup(kDepartments, T(t, "Department_Code"));
  // Draft fields a voucher lacks answer as empty text or an empty object instead of being left
  // out.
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
  // Step 99 cancels: it closes every open treatment edit of this patient from this Karte_Uid, and
  // answers even when there was none.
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
  // The other-terminal check comes first, so E90 wins over E91 when both hold.
  if (LockedByOther(id, karte)) return Error(key, "E90", "他端末で使用中です");
  if (Locked(id)) return Error(key, "E91", "前回の編集が終了していません");
  std::string date = T(b, "Perform_Date");
  J draft;
  if (T(b, "Patient_Mode") == "Modify") {
    const J* v = nullptr;
    // The loop does not break, so when several vouchers match patient, invoice number and date,
    // the last one in the list is edited.
    for (const auto& x : state["vouchers"]) {
      if (T(x, "Patient_ID") == id && T(x, "Invoice_Number") == T(b, "Invoice_Number") &&
          T(x, "Perform_Date") == date) {
        v = &x;
      }
    }
    if (!v) return Error(key, "E30", "伝票番号が存在しません");
    std::string main = T(*v, "Main_Invoice_Number");
    // A voucher that names a main invoice is replaced by that main voucher (again the last with
    // that number), and the draft is a copy of it.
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
    // Without an insurer number no combination is sought and the draft's combination number stays
    // empty; with one, the first combination matching insurer number, symbol and insured number is
    // used, else E13.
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
    // A new treatment starts with an empty Invoice_Number; Stage2 step 03 or the finish of Stage3
    // assigns one.
    draft = {{"Patient_ID", id},
             {"Perform_Date", date},
             {"Department_Code", T(d, "Department_Code")},
             {"Insurance_Combination_Number", number},
             {"Medical_Information", {{"OffTime", T(Get(d, "Medical_Information"), "OffTime")}}},
             {"Invoice_Number", ""}};
  }
  Edit& e = Open("medical", id, karte, T(b, "Patient_Mode"), draft);
  return Answer(key, Treatment(e, step));
}

// Finds the open edit named by Tolva_Uid; it must be a treatment edit of the request's Patient_ID,
// so a Tolva_Uid from an insurance edit or another patient counts as none.
XmlApi::Impl::Edit* XmlApi::Impl::EditFor(const J& b) {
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
  // A missing edit is reported before a wrong step number.
  if (!e) return Error(key, "E20", "編集中の情報がありません");
  if (step != "02" && step != "03") return Error(key, "E03", "リクエスト番号が違います");
  // A Modify edit keeps the voucher as read; steps 02 and 03 only echo it.
  if (e->mode != "Modify") {
    const J& d = Get(b, "Diagnosis_Information");
    J& t = e->draft;
    // A blank Department_Code keeps the one set in stage 1.
    if (!T(d, "Department_Code").empty()) t["Department_Code"] = T(d, "Department_Code");
    t["Department_Name"] = Lookup(kDepartments, T(t, "Department_Code"));
    t["Physician_Code"] = T(d, "Physician_Code");
    t["Physician_WholeName"] = Lookup(kPhysicians, T(d, "Physician_Code"));
    t["Outside_Class"] = T(d, "Outside_Class");
    J medical =
        Get(d, "Medical_Information").is_object() ? Get(d, "Medical_Information") : J::object();
    medical["OffTime"] = T(d, "Medical_OffTime");
    t["Medical_Information"] = medical;
    // Points total each record's money times its count, a count of zero or less counting once: 100
    // with count 3 plus 50 with no count gives 350.
    long points = 0;
    for (const auto& m : Records(Get(medical, "Medical_Info"))) {
      long n = Num(Get(m, "Medical_Class_Number"));
      points += Num(Get(m, "Medical_Class_Money")) * (n > 0 ? n : 1);
    }
    t["Points"] = points;
    // Only step 03 takes an invoice number, and only once per edit: with next_invoice 1000 the
    // draft gets "0001000" and the counter becomes 1001.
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
  // For a new treatment the payment block is rebuilt from the request on every stage-3 call; a
  // Modify edit answers with the voucher's stored one.
  if (e->mode != "Modify") {
    const J& cd = Get(b, "Cd_Information");
    // Ac_Money is three tenths of points times ten, rounded to a whole ten: 123 points gives 36.9,
    // rounded to 37, so "370".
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
    // Without change records, one sub-entry is made from the draft's own combination and
    // department and the request's money fields.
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
  // Step 04, and step 05 without Request_Mode Finish, only answer the updated draft; nothing is
  // stored.
  if (step == "04" || (step == "05" && T(b, "Request_Mode") != "Finish")) {
    return Answer(key, Treatment(*e, step));
  }
  if (step != "05") return Error(key, "E03", "リクエスト番号が違います");
  if (e->mode != "Modify") {
    J head = Head("00", "");
    // The sequential number counts the vouchers already stored for this patient, date and
    // department, plus one: two earlier ones give "3".
    long seq = 1;
    for (const auto& v : state["vouchers"]) {
      if (T(v, "Patient_ID") == e->patient && T(v, "Perform_Date") == T(t, "Perform_Date") &&
          T(v, "Department_Code") == T(t, "Department_Code")) {
        ++seq;
      }
    }
    J stored = t;
    // Points is working data for the bill only and is not kept on the voucher.
    stored.erase("Points");
    if (T(stored, "Invoice_Number").empty()) {
      long next = state["next_invoice"].get<long>();
      state["next_invoice"] = next + 1;
      stored["Invoice_Number"] = Pad(next, 7);
    }
    stored["Sequential_Number"] = std::to_string(seq);
    // Update date and time come from the fake's clock, the state's now when set.
    stored["Update_Date"] = head["Information_Date"];
    stored["Update_Time"] = head["Information_Time"];
    state["vouchers"].push_back(stored);
    if (J* p = Patient(e->patient)) {
      std::string first = T(*p, "FirstVisit_Date");
      // Text comparison keeps the earliest Perform_Date as FirstVisit_Date.
      if (first.empty() || first > T(t, "Perform_Date")) {
        (*p)["FirstVisit_Date"] = T(t, "Perform_Date");
      }
    }
  }
  // The answer is built before Close, since e refers to the open edit that Close ends.
  J answer = Treatment(*e, step);
  Close(e->tolva);
  return Answer(key, answer, "00", "登録終了");
}

}  // namespace fakes
