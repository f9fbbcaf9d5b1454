// Error values. An operation that can fail returns an Error; a default-constructed Error is
// "no error". The text is what logs and the HTTP layer show.
#pragma once

#include <string>
#include <utility>

namespace base {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}

  explicit operator bool() const { return set_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool set_ = false;
};

// A value together with an error. When err is set, value holds whatever the operation
// could fill in before failing (often the default).
template <typename T>
struct Result {
  T value{};
  Error err;
};

// The text of an error in a log line: its message, or "<nil>" when there is none.
inline std::string ToText(const Error& e) { return e ? e.text() : std::string("<nil>"); }

}  // namespace base
