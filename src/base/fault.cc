#include "base/fault.h"

#include <boost/stacktrace.hpp>
#include <mutex>
#include <vector>

#include "base/log.h"

namespace base {

struct Fault::Impl {
  boost::stacktrace::stacktrace trace;
  std::once_flag resolved;
  std::vector<Frame> frames;
};

namespace {

// Resolving file:line is slow (it reads debug info), so it happens only when a fault is
// logged. Frames without source information (libc, the thread trampoline) keep their
// place with an empty file and line 0, so depths still count every frame.
std::vector<Frame> Resolve(const boost::stacktrace::stacktrace& trace, size_t skip) {
  std::vector<Frame> out;
  for (size_t i = skip; i < trace.size(); ++i) {
    Frame f;
    f.file = trace[i].source_file();
    f.line = int(trace[i].source_line());
    if (f.file.empty()) f.file = trace[i].name();
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<std::string> FaultLines(const std::exception* e) {
  // Depth 0 is the guard: the frame that caught the fault.
  boost::stacktrace::stacktrace here;
  std::vector<Frame> guard = Resolve(here, 2);  // skip FaultLines and its caller's helper
  std::string message = e ? e->what() : "unknown fault";
  std::vector<Frame> frames;
  if (!guard.empty()) frames.push_back(guard.front());
  if (const auto* fault = dynamic_cast<const Fault*>(e)) {
    const auto& raised = fault->frames();
    frames.insert(frames.end(), raised.begin(), raised.end());
  } else {
    // No stack was recorded at the throw: the guard's own stack is the best we have.
    frames.insert(frames.end(), guard.begin() + (guard.empty() ? 0 : 1), guard.end());
  }
  std::vector<std::string> lines;
  for (size_t depth = 0; depth < frames.size(); ++depth) {
    lines.push_back(
        Format("%v======> %d: %v:%d", message, int(depth), frames[depth].file, frames[depth].line));
  }
  return lines;
}

}  // namespace

Fault::Fault(const std::string& message)
    : std::runtime_error(message), impl_(std::make_shared<Impl>()) {
  // Drop the constructor's own frame so the first frame is the raise site.
  impl_->trace = boost::stacktrace::stacktrace(1, static_cast<std::size_t>(-1));
}

const std::vector<Frame>& Fault::frames() const {
  std::call_once(impl_->resolved, [this] { impl_->frames = Resolve(impl_->trace, 0); });
  return impl_->frames;
}

void RaiseFault(const std::string& message) { throw Fault(message); }

void LogFault(const std::exception* e) {
  for (const auto& line : FaultLines(e)) LogLine(line);
}

std::string DescribeFault(const std::exception* e) {
  std::string out;
  for (const auto& line : FaultLines(e)) out += line + "\n";
  return out;
}

}  // namespace base
