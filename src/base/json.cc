#include "base/json.h"

#include <sstream>

#include "base/format.h"

namespace base {
namespace {

// Appends the JSON escape of "<", ">" or "&" (so that JSON inside a page cannot end a
// script or start markup) and tells whether c was one of them.
bool AppendHtmlEscape(std::string& out, char c) {
  switch (c) {
    case '<':
      out += "\\u003c";
      return true;
    case '>':
      out += "\\u003e";
      return true;
    case '&':
      out += "\\u0026";
      return true;
    default:
      return false;
  }
}

// "<", ">" and "&" never occur outside strings in JSON text, so escaping them in the
// finished text is the same as escaping them inside every string.
std::string EscapeHtml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!AppendHtmlEscape(out, c)) out += c;
  }
  return out;
}

template <typename J>
std::string Write(const J& value, bool pretty) {
  return EscapeHtml(value.dump(pretty ? 2 : -1, ' ', false, J::error_handler_t::replace));
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), the same rule the
// JSON library applies before it replaces anything.
bool ValidUtf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (d < l || d > h) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::string WriteJsonString(std::string_view text) {
  if (!ValidUtf8(text)) return WriteJson(Json(std::string(text)));
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 2);
  out.push_back('"');
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (AppendHtmlEscape(out, ch)) break;
        if (c < 0x20) {
          out += "\\u00";
          AppendHexByte(out, c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

Error CheckJsonDepth(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) {
          return Error("json: nesting deeper than " + std::to_string(max_depth) + " levels");
        }
        break;
      case ']':
      case '}':
        // The first value is complete; what follows is not read.
        if (--depth <= 0) return {};
        break;
      default:
        break;
    }
  }
  return {};
}

Json ParseJson(std::string_view text) {
  if (CheckJsonDepth(text)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, false);
}

Result<nlohmann::json> ReadFirstJsonValue(const std::string& body) {
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return {{}, Error("EOF")};
  if (Error deep = CheckJsonDepth(body)) return {{}, deep};
  nlohmann::json value;
  std::istringstream in(body);
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return {{}, Error(e.what())};
  }
  return {std::move(value), {}};
}

std::string WriteJson(const Json& value, bool pretty) { return Write(value, pretty); }
std::string WriteJson(const nlohmann::json& value, bool pretty) { return Write(value, pretty); }

}  // namespace base
