// Message building for log lines.
//   Join(a, b, c): the texts of the values with one blank between each two.
//   Format("x %v y %d", a, b): each placeholder (%v, %d, %s) takes the next value.
// An Error gives its text or "<nil>". Thread-safe; pure functions.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace base {

inline std::string ToText(std::string_view s) { return std::string(s); }
inline std::string ToText(const std::string& s) { return s; }
inline std::string ToText(const char* s) { return s ? std::string(s) : std::string("<nil>"); }
inline std::string ToText(char c) { return std::string(1, c); }
inline std::string ToText(bool b) { return b ? "true" : "false"; }
// Integers other than bool and char, which have texts of their own above.
template <typename T>
concept PlainInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;
template <PlainInteger T>
std::string ToText(T v) {
  return std::to_string(v);
}
std::string ToText(double v);

template <typename... Args>
std::string Join(const Args&... args) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " "), out += ToText(args), first = false), ...);
  return out;
}

namespace detail {
// Copies format up to and including the next placeholder's value; returns the rest.
std::string_view AppendUntilPlaceholder(std::string& out, std::string_view format,
                                        const std::string& value);
}  // namespace detail

// Appends c as two lower-case hex digits ("0a").
inline void AppendHexByte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// Appends c percent-encoded, with upper-case digits as in addresses ("%0A").
inline void AppendPercentByte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
  std::string out;
  ((format = detail::AppendUntilPlaceholder(out, format, ToText(args))), ...);
  // Any placeholder left without a value is copied as it stands.
  out.append(format);
  return out;
}

}  // namespace base
