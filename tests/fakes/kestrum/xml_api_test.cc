// The fake's typed-XML API: the console's Vitest suites and the end-to-end tests of the copy
// tool trust it to keep state the way the servers do.
#include "kestrum/xml_api.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "kestrum/fake_kestrum.h"

namespace fakes {
namespace {

using J = OrderedJson;

// Builds a stored patient with one health insurance and no public insurance.
J Patient(const std::string& id, const std::string& name) {
  return {{"Patient_ID", id},
          {"WholeName", name},
          {"BirthDate", "1980-06-01"},
          {"FirstVisit_Date", "2024-01-10"},
          {"HealthInsurance_Info", J::array({{{"InsuranceProvider_Id", "1"},
                                              {"InsuranceProvider_Class", "060"},
                                              {"InsuranceProvider_Number", "138057"},
                                              {"HealthInsuredPerson_Symbol", "AB"},
                                              {"HealthInsuredPerson_Number", "123"},
                                              {"Insurance_CheckDate", "2024-04-01"}}})},
          {"PublicInsurance_Info", J::array()}};
}

// Builds a stored voucher for 2024-05-13 with combination 0001 and one medical class. The visit
// list for that date reads it back.
J Voucher(const std::string& id, const std::string& invoice) {
  return {
      {"Invoice_Number", invoice},
      {"Patient_ID", id},
      {"Perform_Date", "2024-05-13"},
      {"Department_Code", "01"},
      {"Department_Name", "内科"},
      {"Sequential_Number", "1"},
      {"Insurance_Combination_Number", "0001"},
      {"Medical_Information",
       {{"Medical_Info", J::array({{{"Medical_Class", "120"}, {"Medical_Class_Money", "75"}}})}}},
      {"Update_Date", "2024-05-13"},
      {"Update_Time", "09:00:00"}};
}

// Each test gets a fresh API seeded with patient 00012 and voucher 0000101, so state written by
// one test never reaches another.
class XmlApiTest : public ::testing::Test {
 protected:
  // Sends a request with plain values and gives the answer's plain values.
  J Post(const std::string& path, const std::string& root, const J& body) {
    // Wraps the plain values as typed XML under the element `root`. A status other than 200, or an
    // answer that does not parse, fails the test but still returns what was parsed.
    XmlApi::Reply r = api.Handle("POST", path, "", TypedXml(root, body));
    EXPECT_EQ(r.status, 200) << r.body;
    bool ok = false;
    J v = ParseTypedXml(r.body, &ok);
    EXPECT_TRUE(ok) << r.body;
    return v;
  }

  XmlApi api{J{{"patients", J::array({Patient("00012", "日本　太郎")})},
               {"vouchers", J::array({Voucher("00012", "0000101")})}}};
};

TEST(TypedXml, RoundTripsRecordsListsAndEscapedText) {
  J value = {{"A", "x<&>\"'"},
             {"L", J::array({{{"B", "1"}}, {{"B", "2"}}})},
             {"One", J::array({"s"})},
             {"R", J::object()}};
  std::string xml = TypedXml("root", value);
  // A list is written as elements named after it plus "_child", and each object inside it gets
  // type "record".
  EXPECT_NE(xml.find("<L_child type=\"record\">"), std::string::npos);
  // An empty object becomes a self-closing record, and the round trip below gives it back as an
  // empty object rather than a missing key.
  EXPECT_NE(xml.find("<R type=\"record\"/>"), std::string::npos);
  bool ok = false;
  EXPECT_EQ(ParseTypedXml(xml, &ok), value);
  EXPECT_TRUE(ok);
}

TEST(TypedXml, DropsEmptyStringsAndRefusesWhatIsNotXml) {
  bool ok = false;
  // The empty string element E is dropped and the character references in N decode. The record
  // inside <data> is what gets returned.
  EXPECT_EQ(ParseTypedXml("<?xml version=\"1.0\"?><data><r type=\"record\"><E type=\"string\"/>"
                          "<N type=\"string\">&#12354;&amp;</N></r></data>",
                          &ok),
            J({{"N", "あ&"}}));
  EXPECT_TRUE(ok);
  // JSON, mismatched tags, two roots, a bare ampersand and empty input all set ok to false.
  for (const char* bad : {"{\"a\":1}", "<a><b></a>", "<a/><b/>", "<a>x & y</a>", ""}) {
    ParseTypedXml(bad, &ok);
    EXPECT_FALSE(ok) << bad;
  }
}

TEST_F(XmlApiTest, ListsTheDayAndLocks) {
  // The date 2024-05-13 matches the seeded voucher's Perform_Date, so the list holds that voucher
  // with the patient's name filled in.
  J visits = Post("/visit/list", "visit_list_req",
                  {{"Request_Number", "01"}, {"Visit_Date", "2024-05-13"}});
  EXPECT_EQ(visits["Api_Result"], "00");
  ASSERT_EQ(visits["Visit_List_Information"].size(), 1u);
  EXPECT_EQ(visits["Visit_List_Information"][0]["Voucher_Number"], "0000101");
  EXPECT_EQ(visits["Visit_List_Information"][0]["Patient_Information"]["WholeName"], "日本　太郎");
  // A day with no vouchers answers 21 instead of 00.
  EXPECT_EQ(Post("/visit/list", "visit_list_req", {{"Visit_Date", "2024-05-14"}})["Api_Result"],
            "21");

  // patient/get takes the patient number from the query string as id.
  XmlApi::Reply patient = api.Handle("GET", "/patient/get", "id=00012", "");
  bool ok = false;
  J p = ParseTypedXml(patient.body, &ok);
  // The stored HealthInsurance_Info list is answered as HealthInsurance_Information with
  // combination number 0001, which the stored insurance does not carry. The stored key itself is
  // not passed on.
  EXPECT_EQ(
      p["Patient_Information"]["HealthInsurance_Information"][0]["Insurance_Combination_Number"],
      "0001");
  EXPECT_FALSE(p["Patient_Information"].contains("HealthInsurance_Info"));
  // An unknown id answers 10.
  EXPECT_EQ(ParseTypedXml(api.Handle("GET", "/patient/get", "id=9", "").body, &ok)["Api_Result"],
            "10");
}

// A whole copy as the console runs it: registration, insurance, diseases, treatment.
TEST_F(XmlApiTest, RunsTheCopyTransactionsAndKeepsWhatWasWritten) {
  // Registers a second patient, 00020, so it lands at index 1 after the seeded one.
  J reg = Post("/patient/register", "patient_register_req",
               {{"Patient_ID", "00020"},
                {"WholeName", "山田　花子"},
                {"Occupation", "01"},
                {"Allergy_Information", J::array({{{"Allergy_Name", ""}}})}});
  EXPECT_EQ(reg["Api_Result"], "00");
  J registered = api.State()["patients"][1];
  // Occupation code 01 is stored as a Data/Name pair whose name the API fills in.
  EXPECT_EQ(registered["Occupation"], J({{"Data", "01"}, {"Name", "会社員"}}));
  EXPECT_FALSE(registered.contains("Allergy_Information")) << "an empty item is no item";
  // Registering the same Patient_ID again answers E01.
  EXPECT_EQ(
      Post("/patient/register", "patient_register_req", {{"Patient_ID", "00020"}})["Api_Result"],
      "E01");

  // Request_Number 01 opens an insurance edit: it hands out a Tolva_Uid and adds one lock.
  J open = Post("/patient/insurance", "insurance_edit_req",
                {{"Request_Number", "01"},
                 {"Karte_Uid", "bbbbbbbbbb"},
                 {"Patient_Information", {{"Patient_ID", "00020"}}}});
  std::string tolva = open["Tolva_Uid"];
  EXPECT_EQ(api.State()["locks"].size(), 1u);
  // Requests 02 and 03 carry the same Karte_Uid and Tolva_Uid as the opening call.
  J insurance = {{"Request_Number", "02"},
                 {"Karte_Uid", "bbbbbbbbbb"},
                 {"Tolva_Uid", tolva},
                 {"Patient_Information", {{"Patient_ID", "00020"}}},
                 {"HealthInsurance_Information",
                  {{"HealthInsurance_Info", J::array({{{"InsuranceProvider_Mode", "New"},
                                                       {"InsuranceProvider_Number", "138057"},
                                                       {"HealthInsuredPerson_Symbol", "AB"},
                                                       {"HealthInsuredPerson_Number", "123"}}})}}}};
  EXPECT_EQ(Post("/patient/insurance", "insurance_edit_req", insurance)["Api_Result"], "00");
  insurance["Request_Number"] = "03";
  EXPECT_EQ(Post("/patient/insurance", "insurance_edit_req", insurance)["Api_Result"], "00");

  // Diseases are stored per patient, under the patient number in state["diseases"].
  EXPECT_EQ(Post("/disease/register", "disease_register_req",
                 {{"Patient_ID", "00020"},
                  {"Diagnosis_Information", {{"Department_Code", "01"}}},
                  {"Disease_Information",
                   J::array({{{"Disease_Name", "感冒"},
                              {"Disease_StartDate", "2024-05-13"}}})}})["Api_Result"],
            "00");

  // Stage 1 names the insurance by its provider and insured person numbers and gets back
  // combination number 0001 for the insurance just added.
  J s1 = Post("/medical/stage1", "medical_stage1_req",
              {{"Request_Number", "01"},
               {"Karte_Uid", "aaaaaaaaaa"},
               {"Patient_ID", "00020"},
               {"Perform_Date", "2024-05-13"},
               {"Diagnosis_Information",
                {{"Department_Code", "01"},
                 {"HealthInsurance_Information",
                  {{"InsuranceProvider_Number", "138057"},
                   {"HealthInsuredPerson_Symbol", "AB"},
                   {"HealthInsuredPerson_Number", "123"}}}}}});
  ASSERT_EQ(s1["Api_Result"], "00");
  EXPECT_EQ(
      s1["Patient_Information"]["HealthInsurance_Information"]["Insurance_Combination_Number"],
      "0001");
  // Stage 2 is sent twice, as 02 and then 03, with the Tolva_Uid that stage 1 answered.
  J step = {{"Karte_Uid", "aaaaaaaaaa"},
            {"Tolva_Uid", s1["Tolva_Uid"]},
            {"Patient_ID", "00020"},
            {"Perform_Date", "2024-05-13"},
            {"Diagnosis_Information",
             {{"Department_Code", "01"},
              {"Medical_Information",
               {{"Medical_Info",
                 J::array({{{"Medical_Class", "110"}, {"Medical_Class_Money", "291"}}})}}}}}};
  for (const char* n : {"02", "03"}) {
    step["Request_Number"] = n;
    EXPECT_EQ(Post("/medical/stage2", "medical_stage2_req", step)["Api_Result"], "00");
  }
  J finish = {{"Karte_Uid", "aaaaaaaaaa"},
              {"Tolva_Uid", s1["Tolva_Uid"]},
              {"Patient_ID", "00020"},
              {"Cd_Information", {{"Ic_Money", "870"}}},
              {"Request_Number", "04"}};
  // Stage 3 without Request_Mode answers 00. The same call as 05 with Request_Mode Finish ends the
  // transaction.
  EXPECT_EQ(Post("/medical/stage3", "medical_stage3_req", finish)["Api_Result"], "00");
  finish["Request_Number"] = "05";
  finish["Request_Mode"] = "Finish";
  J done = Post("/medical/stage3", "medical_stage3_req", finish);
  EXPECT_EQ(done["Api_Result_Message"], "登録終了");
  // The 870 sent as Ic_Money comes back nested as Old_Ac_Money.
  EXPECT_EQ(done["Cd_Information"]["Cd_Information2"]["Old_Money_Information"]["Old_Ac_Money"],
            "870");

  J state = api.State();
  // After Finish, no lock and no open edit is left.
  EXPECT_EQ(state["locks"], J::array());
  EXPECT_EQ(state["edits"], J::array());
  // The insurance added in mode New is stored with provider id 1, though the request gave none.
  EXPECT_EQ(state["patients"][1]["HealthInsurance_Info"][0]["InsuranceProvider_Id"], "1");
  // The first treatment date is written as the new patient's first visit date.
  EXPECT_EQ(state["patients"][1]["FirstVisit_Date"], "2024-05-13");
  EXPECT_EQ(state["diseases"]["00020"][0]["Department_Code"], "01");
  ASSERT_EQ(state["vouchers"].size(), 2u);
  EXPECT_EQ(state["vouchers"][1]["Patient_ID"], "00020");
  EXPECT_EQ(state["vouchers"][1]["Sequential_Number"], "1");
  // The new voucher gets sequential number 1 and invoice number 0001000, next to the seeded
  // 0000101.
  EXPECT_EQ(state["vouchers"][1]["Invoice_Number"], "0001000");
}

// Modify mode with an invoice number reads that stored voucher back.
TEST_F(XmlApiTest, ReadsAStoredTreatmentInModifyModeAndReleasesIt) {
  J read = {{"Request_Number", "01"},   {"Karte_Uid", "aaaaaaaaaa"},
            {"Patient_ID", "00012"},    {"Perform_Date", "2024-05-13"},
            {"Patient_Mode", "Modify"}, {"Invoice_Number", "0000101"}};
  J s1 = Post("/medical/stage1", "medical_stage1_req", read);
  EXPECT_EQ(s1["Invoice_Number"], "0000101");
  // A second read while the first edit is still open is refused.
  EXPECT_EQ(Post("/medical/stage1", "medical_stage1_req", read)["Api_Result"], "E91")
      << "an edit left open";
  // Request_Number 99 with the same Karte_Uid closes the edit and frees its lock.
  EXPECT_EQ(Post("/medical/stage1", "medical_stage1_req",
                 {{"Request_Number", "99"},
                  {"Karte_Uid", "aaaaaaaaaa"},
                  {"Patient_ID", "00012"}})["Api_Result"],
            "00");
  EXPECT_EQ(api.State()["locks"], J::array());
  read["Invoice_Number"] = "0009999";
  // Once the lock is free, reading an invoice that no voucher has answers E30.
  EXPECT_EQ(Post("/medical/stage1", "medical_stage1_req", read)["Api_Result"], "E30");
}

TEST_F(XmlApiTest, RulesAnswerErrorsWarningsAndConfirmations) {
  // Each stage1 rule with times 1 answers one matching call: the first call gets E20 and the next
  // gets W10. The stage2 rule has no times and keeps applying.
  api.SetRules(J::array(
      {{{"path", "/medical/stage1"},
        {"request_number", "01"},
        {"result", "E20"},
        {"message", "だめ"},
        {"detail1", "詳細"},
        {"times", 1}},
       {{"path", "/medical/stage1"}, {"request_number", "01"}, {"result", "W10"}, {"times", 1}},
       {{"path", "/medical/stage2"}, {"select", true}}}));
  J read = {{"Request_Number", "01"},   {"Karte_Uid", "aaaaaaaaaa"},
            {"Patient_ID", "00012"},    {"Perform_Date", "2024-05-13"},
            {"Patient_Mode", "Modify"}, {"Invoice_Number", "0000101"}};
  J e = Post("/medical/stage1", "medical_stage1_req", read);
  EXPECT_EQ(e["Api_Result"], "E20");
  // detail1 comes back as Medical_Result_Message1.
  EXPECT_EQ(e["Medical_Message_Information"]["Medical_Result_Message1"], "詳細");
  EXPECT_EQ(api.State()["locks"], J::array()) << "an error changes nothing";
  J w = Post("/medical/stage1", "medical_stage1_req", read);
  EXPECT_EQ(w["Api_Result"], "W10");
  EXPECT_EQ(w["Invoice_Number"], "0000101") << "a warning still runs the step";

  J step = {{"Request_Number", "02"},
            {"Karte_Uid", "aaaaaaaaaa"},
            {"Tolva_Uid", w["Tolva_Uid"]},
            {"Patient_ID", "00012"}};
  // The select rule asks for confirmation until the request carries Select_Answer Ok.
  EXPECT_TRUE(
      Post("/medical/stage2", "medical_stage2_req", step).contains("Medical_Select_Information"));
  step["Select_Answer"] = "Ok";
  EXPECT_FALSE(
      Post("/medical/stage2", "medical_stage2_req", step).contains("Medical_Select_Information"));
}

TEST_F(XmlApiTest, AnswersAndStoresTheTimesOfItsClock) {
  J state = api.State();
  // The clock is part of the state, so setting "now" fixes the times the API answers and stores.
  state["now"] = "2024-05-13T10:30:00";
  api.SetState(state);
  J read = {{"Request_Number", "01"},   {"Karte_Uid", "aaaaaaaaaa"},
            {"Patient_ID", "00012"},    {"Perform_Date", "2024-05-13"},
            {"Patient_Mode", "Modify"}, {"Invoice_Number", "0000101"}};
  J s1 = Post("/medical/stage1", "medical_stage1_req", read);
  // The clock value 2024-05-13T10:30:00 is split into a date and a time, both in the answer and in
  // the lock.
  EXPECT_EQ(s1["Information_Date"], "2024-05-13");
  EXPECT_EQ(s1["Information_Time"], "10:30:00");
  J lock = api.State()["locks"][0];
  EXPECT_EQ(lock["Lock_Date"], "2024-05-13");
  EXPECT_EQ(lock["Lock_Time"], "10:30:00");
}

TEST(XmlApiOverHttp, ServesTheApiAndTheControlEndpoints) {
  // Adds the XML API to a plain fake server; the client talks to the server's real port.
  auto fake = FakeKestrum::Plain();
  auto api = AddXmlApi(*fake);
  httplib::Client client("127.0.0.1", fake->port());
  // Seeds a lock directly so that lock/list has something to answer.
  J state = {{"patients", J::array({Patient("00012", "日本　太郎")})},
             {"locks", J::array({{{"Lock_Patient_ID", "00012"}, {"Lock_Karte_Uid", "x"}}})}};
  // Control endpoints take plain JSON, not typed XML.
  auto loaded = client.Post("/fake/xml/state", state.dump(), "application/json");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->status, 200);
  auto locks = client.Post("/api/lock/list", TypedXml("lock_list_req", {{"Request_Number", "00"}}),
                           "application/xml");
  ASSERT_TRUE(locks);
  bool ok = false;
  EXPECT_EQ(ParseTypedXml(locks->body, &ok)["Lock_Information"][0]["Lock_Patient_ID"], "00012");
  auto patient = client.Get("/api/patient/get?id=00012");
  ASSERT_TRUE(patient);
  EXPECT_EQ(ParseTypedXml(patient->body, &ok)["Patient_Information"]["WholeName"], "日本　太郎");
  auto read = client.Get("/fake/xml/state");
  ASSERT_TRUE(read);
  EXPECT_EQ(J::parse(read->body)["patients"][0]["Patient_ID"], "00012");
  EXPECT_EQ(client.Post("/fake/xml/state", "{", "application/json")->status, 400);
  EXPECT_EQ(fake->CountTo("/api/lock/list"), 1u);
}

// Suites that run side by side share one program: each server is a world of its own.
TEST(XmlApiOverHttp, WorldsKeepStatesApartFromEachOtherAndTheDefault) {
  auto fake = FakeKestrum::Plain();
  auto api = AddXmlApi(*fake);
  httplib::Client client("127.0.0.1", fake->port());
  // Creates a world from `state` and returns its prefix, or "" when the request failed.
  auto make = [&](const J& state) {
    auto r = client.Post("/fake/xml/worlds", state.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200);
    return r ? J::parse(r->body).value("prefix", "") : "";
  };
  std::string a = make({{"patients", J::array({Patient("00012", "日本　太郎")})}});
  std::string b = make(J::object());
  // The two worlds get different prefixes, both under /worlds/.
  ASSERT_NE(a, b);
  ASSERT_EQ(a.rfind("/worlds/", 0), 0u) << a;

  bool ok = false;
  // Reads patient 00012's name under a prefix. An answer without a Patient_Information record
  // gives "", and a failed request gives "?".
  auto name = [&](const std::string& prefix) -> std::string {
    auto r = client.Get(prefix + "/api/patient/get?id=00012");
    if (!r) return "?";
    J info = ParseTypedXml(r->body, &ok)["Patient_Information"];
    return info.is_object() ? info.value("WholeName", "") : "";
  };
  EXPECT_EQ(name(a), "日本　太郎");
  EXPECT_EQ(name(b), "");
  // The empty prefix reaches the default API, which was never loaded.
  EXPECT_EQ(name(""), "") << "the default server keeps its own (empty) state";

  auto reg = client.Post(
      b + "/api/patient/register",
      TypedXml("patient_register_req", {{"Patient_ID", "00030"}, {"WholeName", "佐藤　一郎"}}),
      "application/xml");
  ASSERT_TRUE(reg);
  EXPECT_EQ(ParseTypedXml(reg->body, &ok)["Api_Result"], "00");
  // A write through world b sets X-Fake-State to changed.
  EXPECT_EQ(reg->get_header_value("X-Fake-State"), "changed");
  auto read = client.Get(b + "/api/patient/get?id=00030");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_header("X-Fake-State")) << "a read changes nothing";
  auto state = [&](const std::string& prefix) {
    return J::parse(client.Get(prefix + "/fake/xml/state")->body);
  };
  EXPECT_EQ(state(b)["patients"].size(), 1u);
  EXPECT_EQ(state(a)["patients"][0]["Patient_ID"], "00012");
  // Nothing written into the worlds reaches the default API.
  EXPECT_EQ(api->State()["patients"], J::array());

  // Rules posted under a world's prefix are stored in that world's state.
  ASSERT_TRUE(client.Post(a + "/fake/xml/rules", R"([{"path": "/lock/list", "result": "E99"}])",
                          "application/json"));
  EXPECT_EQ(state(a)["rules"].size(), 1u);
  // Invalid JSON for a new world answers 400 and creates no world.
  EXPECT_EQ(client.Post("/fake/xml/worlds", "{", "application/json")->status, 400);
  // Each path misses for a different reason: number 999 was never made, x is not a number, no
  // slash follows the number, eleven digits are too many, and the last is a known world with a
  // path Serve does not know.
  for (const std::string& path : std::vector<std::string>{
           "/worlds/999/fake/xml/state", "/worlds/x/fake/xml/state", "/worlds/1",
           "/worlds/12345678901/fake/xml/state", a + "/elsewhere"}) {
    EXPECT_EQ(client.Get(path)->status, 404) << path;
  }
}

}  // namespace
}  // namespace fakes
