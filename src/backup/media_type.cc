// Media-type and disposition headers with parameters (RFC 2045, 2183 and the RFC 2231
// extensions), as the consoles send them in Content-Disposition.
#include <cctype>
#include <string>

#include "backup/backup.h"

namespace backup {
namespace {

// These characters end a token, and they are the only ones a backslash escapes inside a quoted
// value.
bool IsTSpecial(char c) {
  return std::string_view(R"(()<>@,;:\"/[]?=)").find(c) != std::string_view::npos;
}

// Printable ASCII except space and tspecials, so any byte of 0x80 or above ends a token.
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimLeft(std::string_view v) {
  while (!v.empty() && IsSpace(v.front())) v.remove_prefix(1);
  return v;
}

std::string_view Trim(std::string_view v) {
  v = TrimLeft(v);
  while (!v.empty() && IsSpace(v.back())) v.remove_suffix(1);
  return v;
}

std::string Lower(std::string_view v) {
  std::string out(v);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The leading token and the rest.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view v) {
  // An empty token means v did not start with a token character.
  std::size_t i = 0;
  while (i < v.size() && IsTokenChar(v[i])) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// A token or a quoted string and the rest; an empty value with the rest unchanged when
// neither stands there (an unterminated quote included).
std::pair<std::string, std::string_view> ConsumeValue(std::string_view v) {
  if (v.empty()) return {"", v};
  if (v.front() != '"') {
    auto [token, rest] = ConsumeToken(v);
    return {std::string(token), rest};
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') return {out, v.substr(i + 1)};
    // Unescaped backslashes (full Windows paths) stay as they are.
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      out += v[++i];
      continue;
    }
    // A raw line break inside quotes makes the whole value count as absent.
    if (c == '\r' || c == '\n') return {"", v};
    out += c;
  }
  // Running off the end without a closing quote also counts as no value.
  return {"", v};
}

// An empty key means no parameter was read, and rest then holds the caller's input unchanged.
struct Param {
  std::string key, value;
  std::string_view rest;
};

Param ConsumeParam(std::string_view v) {
  std::string_view rest = TrimLeft(v);
  if (rest.empty() || rest.front() != ';') return {"", "", v};
  rest = TrimLeft(rest.substr(1));
  auto [key, after_key] = ConsumeToken(rest);
  if (key.empty()) return {"", "", v};
  rest = TrimLeft(after_key);
  if (rest.empty() || rest.front() != '=') return {"", "", v};
  rest = TrimLeft(rest.substr(1));
  auto [value, after_value] = ConsumeValue(rest);
  // An empty value with nothing consumed means ConsumeValue failed; a quoted "" consumes two
  // characters and is accepted.
  if (value.empty() && after_value.size() == rest.size()) return {"", "", v};
  // Keys are lowered; values keep their case.
  return {Lower(key), value, after_value};
}

// A lone token such as "attachment" passes, because disposition types have no subtype;
// "text/plain" must have exactly one slash between two tokens.
base::Error CheckType(std::string_view type) {
  auto [first, rest] = ConsumeToken(type);
  if (first.empty()) return base::Error("mime: no media type");
  if (rest.empty()) return {};
  if (rest.front() != '/') return base::Error("mime: expected slash after first token");
  auto [sub, tail] = ConsumeToken(rest.substr(1));
  if (sub.empty()) return base::Error("mime: expected token after slash");
  if (!tail.empty()) return base::Error("mime: unexpected content after media subtype");
  return {};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every % needs two hex digits after it: "a%2Fb" gives "a/b", while a trailing "%4" fails the
// whole value.
bool PercentUnescape(std::string_view v, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    if (i + 2 >= v.size()) return false;
    int hi = HexValue(v[i + 1]), lo = HexValue(v[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += char(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// charset'language'percent-encoded; only US-ASCII and UTF-8 are taken.
bool Decode2231(std::string_view v, std::string& out) {
  // In "UTF-8''a%20b" the charset is lowered before the check, the language between the quotes is
  // ignored, and the rest decodes to "a b".
  auto first = v.find('\'');
  if (first == std::string_view::npos) return false;
  auto second = v.find('\'', first + 1);
  if (second == std::string_view::npos) return false;
  std::string charset = Lower(v.substr(0, first));
  if (charset != "us-ascii" && charset != "utf-8") return false;
  return PercentUnescape(v.substr(second + 1), out);
}

}  // namespace

base::Result<MediaType> ParseMediaType(std::string_view value) {
  MediaType result;
  // Without a ';', find returns npos and head is the whole value.
  const std::string_view head = value.substr(0, value.find(';'));
  result.type = Lower(Trim(head));
  if (base::Error err = CheckType(result.type)) return {{}, err};

  // Parameters named "name*" or "name*N" gathered per base name, stitched together below.
  std::map<std::string, std::map<std::string, std::string>> continuation;
  // v starts at the first ';' because head.size() is its position.
  std::string_view v = value.substr(head.size());
  while (!v.empty()) {
    v = TrimLeft(v);
    if (v.empty()) break;
    Param p = ConsumeParam(v);
    if (p.key.empty()) {
      // For "attachment;" the lone semicolon ends parsing cleanly, but "attachment; foo" fails,
      // since "foo" has no '='.
      if (Trim(p.rest) == ";") break;  // a trailing semicolon is no error
      MediaType partial;
      partial.type = result.type;
      return {partial, base::Error("mime: invalid media parameter")};
    }
    std::map<std::string, std::string>* target = &result.params;
    // "filename*" and "filename*0" both go under "filename", keyed by their full names.
    if (auto star = p.key.find('*'); star != std::string::npos) {
      target = &continuation[p.key.substr(0, star)];
    }
    // Repeating a key with the same value is accepted; only a differing value is an error.
    if (auto it = target->find(p.key); it != target->end() && it->second != p.value) {
      return {{}, base::Error("mime: duplicate parameter name")};
    }
    (*target)[p.key] = p.value;
    v = p.rest;
  }

  for (const auto& [key, pieces] : continuation) {
    // An unnumbered "key*" wins over numbered pieces and overwrites a plain key; if it fails to
    // decode, the plain value stays.
    if (auto single = pieces.find(key + "*"); single != pieces.end()) {
      std::string decoded;
      if (Decode2231(single->second, decoded)) result.params[key] = decoded;
      continue;
    }
    std::string joined;
    bool valid = false;
    // Pieces are read from *0 upward and stop at the first missing number: "filename*0=a;
    // filename*1*=%62" joins to "ab".
    for (int n = 0;; ++n) {
      const std::string simple = key + "*" + std::to_string(n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        valid = true;
        joined += it->second;
        continue;
      }
      auto encoded = pieces.find(simple + "*");
      if (encoded == pieces.end()) break;
      valid = true;
      std::string decoded;
      // Only piece 0 carries the charset'language' prefix; a piece that fails to decode is
      // dropped, while later pieces still join.
      if (n == 0 ? Decode2231(encoded->second, decoded)
                 : PercentUnescape(encoded->second, decoded)) {
        joined += decoded;
      }
    }
    // valid stays false unless piece 0 exists, because the loop breaks at n == 0 otherwise.
    if (valid) result.params[key] = joined;
  }
  return {result, {}};
}

}  // namespace backup
