#include "base/json.h"

namespace base {
namespace {

// "<", ">" and "&" never occur outside strings in JSON text, so escaping them in the
// finished text is the same as escaping them inside every string.
std::string EscapeHtml(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

template <typename J>
std::string Write(const J& value, bool pretty) {
  return EscapeHtml(value.dump(pretty ? 2 : -1, ' ', false, J::error_handler_t::replace));
}

}  // namespace

std::string WriteJson(const Json& value, bool pretty) { return Write(value, pretty); }
std::string WriteJson(const nlohmann::json& value, bool pretty) { return Write(value, pretty); }

}  // namespace base
