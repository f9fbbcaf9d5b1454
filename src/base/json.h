// The one JSON writer. Every file, answer and event goes through WriteJson: compact, with
// "<", ">" and "&" written as \u003c, \u003e and \u0026, invalid UTF-8 replaced by U+FFFD
// (command output may hold anything; writing must never throw).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "base/json_fwd.h"

namespace base {

// Compact, or indented by two blanks per level when pretty. No trailing line end.
std::string WriteJson(const Json& value, bool pretty = false);
std::string WriteJson(const nlohmann::json& value, bool pretty = false);

// Reads the first JSON value of a request body; whatever follows it is not read. A body
// holding nothing but blanks gives the error "EOF". Keys of objects come out sorted.
Result<nlohmann::json> ReadFirstJsonValue(const std::string& body);

// The JSON text of one string, exactly as WriteJson writes it, without building a JSON
// value: large command output is encoded in one pass.
std::string WriteJsonString(std::string_view text);

}  // namespace base
