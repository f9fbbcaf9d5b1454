// The servers' typed XML API, as the console's copy tool uses it, for the fake Kestrum
// server: stateful, so a test prepares a day, drives the console, and reads back what was
// written. It is the one model of that API: the process-level and browser tests use it in
// the fake_kestrum program, and the console's Vitest suites talk to a fake_kestrum program
// too (console/src/lib/kestrum-api/fake-kestrum.ts), each test server in a world of its own.
//
// State (JSON):
//   {"patients": [{Patient_ID, WholeName, BirthDate, FirstVisit_Date, ...,
//                  "HealthInsurance_Info": [...], "PublicInsurance_Info": [...]}],
//    "diseases": {"<Patient_ID>": [{Department_Code, Disease_Name, Disease_StartDate, ...}]},
//    "vouchers": [{Invoice_Number, Patient_ID, Perform_Date, Department_Code,
//                  Sequential_Number, Medical_Information, Cd_Information, ...,
//                  "Main_Invoice_Number"?}],          one voucher per visit
//    "locks": [{Lock_Patient_ID, Lock_Karte_Uid, Lock_Tolva_Uid?, ...}],
//    "rules": [{path, request_number?, patient_id?, result?, message?, detail1?, detail2?,
//               select?, times?}],
//    "next_invoice": 1000, "unreadable_insurance": ["<Patient_ID>"],
//    "now"?: "2024-05-13T10:30:00"}   the fake's clock (the local time when absent): the
//                                     Information_Date/Time of answers, lock and update times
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
// Worlds: more servers in one program, each with a state of its own, for suites that run
// side by side:
//   POST /fake/xml/worlds  makes a world from a state (JSON body) and answers
//                          {"prefix": "/worlds/<n>"}; under that prefix the world answers
//                          every path above ("/worlds/<n>/api/lock/list" ...)
//
// A rule makes the first matching request answer its E… code (nothing changes), ask for
// confirmation with Medical_Select_Information (select), or run and answer its W… code.
// `times` limits how often it applies; without it a select rule asks once per request that
// lacks Select_Answer "Ok", and any other rule applies every time.
//
// Thread-safe: one mutex over the state of each world; its requests are served one at a time.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/mutex.h"
#include "kestrum/typed_xml.h"

namespace fakes {

class FakeKestrum;

class XmlApi {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/xml";
    bool changed = false;  // the request changed the state (HTTP: "X-Fake-State: changed")
  };

  XmlApi();  // the empty state
  explicit XmlApi(OrderedJson state);

  OrderedJson State() const;
  void SetState(OrderedJson state);
  void SetRules(OrderedJson rules);
  // The same as JSON text, for the HTTP binding; the setters give false (and change nothing)
  // when `json` is no JSON.
  std::string StateJson() const;
  bool SetStateJson(const std::string& json);
  bool SetRulesJson(const std::string& json);

  // One API request; `path` without the "/api" prefix, `query` without "?".
  Reply Handle(const std::string& method, const std::string& path, const std::string& query,
               const std::string& body);

 private:
  struct Impl;
  mutable base::Mutex mu_;
  std::shared_ptr<Impl> impl_ GUARDED_BY(mu_);
};

// Serves a fresh XmlApi on the fake (the API paths and the control endpoints above), and
// worlds made on demand; gives the first to the caller too, for in-process tests.
std::shared_ptr<XmlApi> AddXmlApi(FakeKestrum& fake);

}  // namespace fakes
