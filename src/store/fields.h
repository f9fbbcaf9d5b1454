// Decoding a JSON object into a record the way the stored files are read: each key is
// matched to a field by its JSON name, exactly first, otherwise ignoring letter case; keys
// naming no field are ignored; null leaves a field as it is; a value of the wrong kind is an
// error (decoding still fills the other fields).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace store::fields {

// One field: its JSON key and a setter that returns an error text for a value of the
// wrong kind ("" when accepted).
struct Field {
  std::string_view key;
  std::function<std::string(const base::Json&)> set;
};

// Decodes object into the fields. The first wrong-kind error is returned.
base::Error Decode(const base::Json& object, const std::vector<Field>& table);

// Setters for the kinds in use. Each names the key in its error text.
std::function<std::string(const base::Json&)> Text(std::string_view key, std::string& out);
std::function<std::string(const base::Json&)> Bool(std::string_view key, bool& out);
std::function<std::string(const base::Json&)> Int64(std::string_view key, long long& out);

// The kind of a JSON value as decoding errors name it ("number", "string", ...).
std::string KindOf(const base::Json& v);

}  // namespace store::fields
