// Faults and the fault guard.
//
// A Fault is an exception that stops an operation outright (settings.json unreadable, say).
// It records the call stack where it is raised. ErrorRecover is the catch at each task root
// and guarded function: it stops any exception, writes one process-log line per stack frame
// in the form "<message>======> <depth>: <file>:<line>" (depth 0 is the guard itself, then
// the frames from the raise outward to the task's root), and lets the caller go on.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

// One resolved stack frame.
struct Frame {
  std::string file;
  int line = 0;
};

class Fault : public std::runtime_error {
 public:
  explicit Fault(const std::string& message);
  // Frames from the raise site outward (innermost first), resolved lazily.
  const std::vector<Frame>& frames() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

[[noreturn]] void RaiseFault(const std::string& message);

// Writes the guard's lines for a caught exception. `e` may be null for a non-standard
// exception. Used by ErrorRecover and by the HTTP layer's per-request catch.
void LogFault(const std::exception* e);
// The same lines as text, one per frame (for standard-output diagnostics).
std::string DescribeFault(const std::exception* e);

// Runs body under the fault guard. On a fault, logs it and returns the default value of
// body's result type ("empty results"). Never lets an exception through.
template <typename F>
auto ErrorRecover(F&& body) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  try {
    return std::forward<F>(body)();
  } catch (const std::exception& e) {
    LogFault(&e);
  } catch (...) {
    LogFault(nullptr);
  }
  if constexpr (!std::is_void_v<R>) return R{};
}

}  // namespace base
