/*
 * Turns a JSON object into a record through a table of keyed setters. Decode finds the Field for
 * each object key, exactly or ignoring case, and calls its setter. Text, Bool and Int64 build
 * setters that check the value's kind and write through a reference. Error texts come from
 * WrongKind and KindOf.
 */
#include "store/fields.h"

#include <strings.h>

#include <cmath>
#include <limits>

#include "base/json.h"

namespace store::fields {

std::string KindOf(const base::Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

namespace {
// Numbers show their value: 3.5 posted for vmmemory gives "json: cannot unmarshal number 3.5 into
// field "vmmemory" of type int64".
std::string WrongKind(const base::Json& v, std::string_view key, std::string_view want) {
  std::string shown = KindOf(v);
  if (v.is_number()) shown += " " + base::WriteJson(v);
  return "json: cannot unmarshal " + shown + " into field \"" + std::string(key) + "\" of type " +
         std::string(want);
}
}  // namespace

// The setter keeps key and out by reference, so both must outlive it.
std::function<std::string(const base::Json&)> Text(std::string_view key, std::string& out) {
  return [key, &out](const base::Json& v) -> std::string {
    if (!v.is_string()) return WrongKind(v, key, "string");
    out = v.get<std::string>();
    return {};
  };
}

std::function<std::string(const base::Json&)> Bool(std::string_view key, bool& out) {
  return [key, &out](const base::Json& v) -> std::string {
    if (!v.is_boolean()) return WrongKind(v, key, "bool");
    out = v.get<bool>();
    return {};
  };
}

// Only JSON integers pass, so 2.0, which is a float, is refused. An unsigned value above the long
// long maximum, such as 9223372036854775808, is refused too.
std::function<std::string(const base::Json&)> Int64(std::string_view key, long long& out) {
  return [key, &out](const base::Json& v) -> std::string {
    if (v.is_number_integer()) {
      if (v.is_number_unsigned() &&
          v.get<unsigned long long>() > (unsigned long long)std::numeric_limits<long long>::max()) {
        return WrongKind(v, key, "int64");
      }
      out = v.get<long long>();
      return {};
    }
    return WrongKind(v, key, "int64");
  };
}

base::Error Decode(const base::Json& object, const std::vector<Field>& table) {
  std::string first_error;
  for (const auto& [key, value] : object.items()) {
    const Field* match = nullptr;
    for (const auto& f : table) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    if (!match) {
      for (const auto& f : table) {
        if (f.key.size() == key.size() && strncasecmp(f.key.data(), key.data(), key.size()) == 0) {
          match = &f;
          break;
        }
      }
    }
    // Unknown keys and nulls are skipped, so a null leaves the field's earlier value. A failing
    // setter does not stop the loop; only the first error text is kept.
    if (!match || value.is_null()) continue;
    std::string err = match->set(value);
    if (!err.empty() && first_error.empty()) first_error = err;
  }
  return first_error.empty() ? base::Error() : base::Error(first_error);
}

}  // namespace store::fields
