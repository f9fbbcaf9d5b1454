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

// The deepest nesting of arrays and objects that any JSON we read may have. Deeper input is
// refused before it is parsed: writing and copying a value recurse once per level.
inline constexpr int kMaxJsonDepth = 64;

// Refuses text whose arrays and objects nest deeper than max_depth (counted outside strings,
// up to the end of the first complete value). Text that is no JSON at all passes: the parser
// refuses it with its own error.
Error CheckJsonDepth(std::string_view text, int max_depth = kMaxJsonDepth);

// Reads the first JSON value of a request body; whatever follows it is not read. A body
// holding nothing but blanks gives the error "EOF"; one nested too deeply gives the depth
// error. Keys of objects come out sorted.
Result<nlohmann::json> ReadFirstJsonValue(const std::string& body);

// Parses a whole document (a file, a peer's answer). A discarded value when the text is no
// JSON or nests too deeply.
Json ParseJson(std::string_view text);

// The JSON text of one string, exactly as WriteJson writes it, without building a JSON
// value: large command output is encoded in one pass.
std::string WriteJsonString(std::string_view text);

}  // namespace base
