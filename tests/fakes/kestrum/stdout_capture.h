// Captures what the process writes to its standard output (file descriptor 1) for the
// object's lifetime, so tests can check the standard-output diagnostics. Not for nesting;
// keep the window small (GoogleTest's own failure messages go there too while it is open).
#pragma once

#include <string>

namespace fakes {

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written so far.
  std::string Text() const;
  bool Contains(const std::string& needle) const {
    return Text().find(needle) != std::string::npos;
  }

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace fakes
