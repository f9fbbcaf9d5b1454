// The servers' typed XML API, as the console's copy tool uses it, for the fake Kestrum
// server: stateful, so a test prepares a day, drives the console, and reads back what was
// written.
//
// State (JSON, the same shape as the console's in-memory fake in
// console/src/lib/kestrum-api/fake-kestrum.ts):
//   {"patients": [{Patient_ID, WholeName, BirthDate, FirstVisit_Date, ...,
//                  "HealthInsurance_Info": [...], "PublicInsurance_Info": [...]}],
//    "diseases": {"<Patient_ID>": [{Department_Code, Disease_Name, Disease_StartDate, ...}]},
//    "vouchers": [{Invoice_Number, Patient_ID, Perform_Date, Department_Code,
//                  Sequential_Number, Medical_Information, Cd_Information, ...,
//                  "Main_Invoice_Number"?}],          one voucher per visit
//    "locks": [{Lock_Patient_ID, Lock_Karte_Uid, Lock_Tolva_Uid?, ...}],
//    "rules": [{path, request_number?, patient_id?, result?, message?, detail1?, detail2?,
//               select?, times?}],
//    "next_invoice": 1000, "unreadable_insurance": ["<Patient_ID>"]}
// plus, when read back, "edits": the open edits by Tolva_Uid.
//
// Paths, as the relay sends them ("/api" + the catalogue path):
//   POST /api/visit/list, /api/lock/list, /api/disease/get, /api/disease/register,
//        /api/patient/register, /api/patient/insurance, /api/medical/stage1..3
//   GET  /api/patient/get?id=...
// Control:
//   GET  /fake/xml/state   the state as JSON
//   POST /fake/xml/state   replaces the state (JSON body); open edits are dropped
//   POST /fake/xml/rules   replaces the rules (JSON array)
//
// A rule makes the first matching request answer its E… code (nothing changes), ask for
// confirmation with Medical_Select_Information (select), or run and answer its W… code.
// `times` limits how often it applies; without it a select rule asks once per request that
// lacks Select_Answer "Ok", and any other rule applies every time.
//
// Thread-safe: one mutex over the state; requests are served one at a time.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/mutex.h"

namespace fakes {

class FakeKestrum;

using OrderedJson = nlohmann::ordered_json;

// Typed XML: the value of the record inside the document element ("data" of a request,
// whatever element an answer uses). Strict: false in `ok` when it is not well-formed.
OrderedJson ParseTypedXml(const std::string& xml, bool* ok);
// "data" holding `root_key` as a "record" built from `value`.
std::string TypedXml(const std::string& root_key, const OrderedJson& value);

class XmlApi {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/xml";
  };

  explicit XmlApi(OrderedJson state = OrderedJson::object());

  OrderedJson State() const;
  void SetState(OrderedJson state);
  void SetRules(OrderedJson rules);

  // One API request; `path` without the "/api" prefix, `query` without "?".
  Reply Handle(const std::string& method, const std::string& path, const std::string& query,
               const std::string& body);

 private:
  struct Impl;
  mutable base::Mutex mu_;
  std::shared_ptr<Impl> impl_ GUARDED_BY(mu_);
};

// Serves a fresh XmlApi on the fake (the API paths and the control endpoints above) and
// gives it to the caller too, for in-process tests.
std::shared_ptr<XmlApi> AddXmlApi(FakeKestrum& fake);

}  // namespace fakes
