// The servers' typed XML: every element carries type="record" (named children), "array"
// (items named after the array with "_child" appended) or "string" (text). The fake XML API
// reads requests and writes answers with these two functions; its tests use them too.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace fakes {

using OrderedJson = nlohmann::ordered_json;

// The value of the record inside the document element ("data" of a request, whatever
// element an answer uses). A "string" element without text gives no value, so such members
// and items are left out. Strict: false in `ok` (and null) when it is not well-formed.
OrderedJson ParseTypedXml(const std::string& xml, bool* ok);

// "data" holding `root_key` as a "record" built from `value`: a list becomes an "array" of
// "_child" items, an object a "record", anything else a "string" of its text.
std::string TypedXml(const std::string& root_key, const OrderedJson& value);

}  // namespace fakes
