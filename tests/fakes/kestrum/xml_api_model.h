// The model behind XmlApi, shared by its units and by nothing else (users include xml_api.h):
//   xml_api.cc           state, clock, answers, locks and edits, rules, the dispatcher
//   xml_api_patients.cc  visit list, patients, insurance combinations, diseases, insurance edit
//   xml_api_medical.cc   the treatment stages
// Every member runs under XmlApi's mutex.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "kestrum/xml_api.h"

namespace fakes {
namespace xml_model {

using J = OrderedJson;

// The text of a plain value ("" for anything but a string), or of an object's member.
std::string T(const J& v);
std::string T(const J& obj, const char* key);
// An object's member, or null.
const J& Get(const J& obj, const char* key);
// The objects of a list (anything else gives an empty list).
J Records(const J& v);
// `n` in decimal, zero-padded to `width` digits.
std::string Pad(long n, int width);
// The whole number of a text value; 0 when it is none.
long Num(const J& v);
// A code and its name, as the servers keep registered codes.
struct Code {
  const char* code;
  const char* name;
};
// The name of a code in a table; "" when it has none.
std::string Lookup(std::span<const Code> table, const std::string& code);

}  // namespace xml_model

struct XmlApi::Impl {
  using J = xml_model::J;

  struct Edit {
    std::string kind;  // "medical" or "insurance"
    std::string patient, karte, tolva, mode;
    J draft = J::object();
    std::optional<J> staged;  // insurance being written: {"health": [...], "public": [...]}
  };

  J state;
  std::map<std::string, Edit> edits;
  long tolva_count = 0;

  explicit Impl(J s) { Load(std::move(s)); }

  // --- xml_api.cc ---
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

  // --- xml_api_patients.cc ---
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

  // --- xml_api_medical.cc ---
  J Treatment(const Edit& e, const std::string& step);
  Reply Stage1(const J& b);
  Edit* EditFor(const J& b);
  Reply Stage2(const J& b);
  Reply Stage3(const J& b);
};

}  // namespace fakes
