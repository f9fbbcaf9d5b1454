#include "base/fault.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

using Addresses = std::vector<boost::stacktrace::frame::native_frame_ptr_t>;

// A child that has not answered by then is stuck (say, on a lock another thread held at the
// fork); it is killed and the frames keep their bare addresses.
constexpr auto kResolveLimit = std::chrono::seconds(30);

Addresses AddressesOf(const boost::stacktrace::stacktrace& trace, size_t skip) {
  Addresses out;
  for (size_t i = skip; i < trace.size(); ++i) out.push_back(trace[i].address());
  return out;
}

// What a frame shows when it cannot be resolved: its address.
Frame Unresolved(boost::stacktrace::frame::native_frame_ptr_t address) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", address);
  return Frame{text, 0};
}

constexpr int kAnswerFd = 3;

// Closes every descriptor from `first` on.
void CloseFrom(int first) {
  if (::close_range(unsigned(first), ~0U, 0) == 0) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (long fd = first; fd < max; ++fd) ::close(int(fd));
}

// Runs in the child: resolves every address and writes "<file>\0<line>\0" per frame.
// Frames without source information (libc, the thread trampoline) give their function name
// (or nothing) and line 0, so depths still count every frame.
[[noreturn]] void ResolveAndExit(const Addresses& addresses, int out) {
  std::string bytes;
  for (auto address : addresses) {
    boost::stacktrace::frame frame(address);
    std::string file = frame.source_file();
    if (file.empty()) file = frame.name();
    bytes += file;
    bytes.push_back('\0');
    bytes += std::to_string(frame.source_line());
    bytes.push_back('\0');
  }
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(out, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= size_t(n);
  }
  ::_exit(0);
}

// Reads the child's answer until it closes the pipe or the limit passes. False on timeout.
bool ReadAnswer(int in, std::string& bytes) {
  const auto deadline = std::chrono::steady_clock::now() + kResolveLimit;
  char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{in, POLLIN, 0};
    int ready = ::poll(&pfd, 1, int(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    bytes.append(buf, size_t(n));
  }
}

// Resolving file:line reads the executable's debug information. libbacktrace keeps what it
// parsed for the life of the process, and Boost keeps one such state per thread that
// resolves: tens of megabytes per thread, never given back. So the frames are resolved in a
// short-lived child process, whose memory goes when it exits; this process only reads the
// resolved frames from a pipe.
std::vector<Frame> Resolve(const Addresses& addresses) {
  std::vector<Frame> frames;
  for (auto address : addresses) frames.push_back(Unresolved(address));
  if (addresses.empty()) return frames;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return frames;
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child must not keep this process's sockets and files open (the listening port, a
    // client's connection) while it works: only the answer pipe stays, as descriptor 3.
    int out = fds[1];
    if (out != kAnswerFd) {
      out = ::dup2(fds[1], kAnswerFd);
      if (out < 0) ::_exit(1);
    }
    CloseFrom(kAnswerFd + 1);
    ResolveAndExit(addresses, out);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return frames;
  }
  std::string bytes;
  const bool answered = ReadAnswer(fds[0], bytes);
  ::close(fds[0]);
  if (!answered) ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (!answered) return frames;
  // A short answer (the child died half way) resolves the frames it covers.
  size_t pos = 0;
  for (Frame& frame : frames) {
    size_t file_end = bytes.find('\0', pos);
    if (file_end == std::string::npos) break;
    size_t line_end = bytes.find('\0', file_end + 1);
    if (line_end == std::string::npos) break;
    frame.file = bytes.substr(pos, file_end - pos);
    frame.line = int(std::strtol(bytes.c_str() + file_end + 1, nullptr, 10));
    pos = line_end + 1;
  }
  return frames;
}

}  // namespace

std::vector<std::string> FaultLines(const std::exception* e) {
  // Depth 0 is the guard: the frame that caught the fault.
  boost::stacktrace::stacktrace here;
  Addresses guard = AddressesOf(here, 2);  // skip FaultLines and its caller's helper
  std::string message = e ? e->what() : "unknown fault";
  Addresses wanted;
  if (const auto* fault = dynamic_cast<const Fault*>(e)) {
    if (!guard.empty()) wanted.push_back(guard.front());
    Addresses raised = AddressesOf(fault->impl_->trace, 0);
    wanted.insert(wanted.end(), raised.begin(), raised.end());
  } else {
    // No stack was recorded at the throw: the guard's own stack is the best we have.
    wanted = guard;
  }
  const std::vector<Frame> frames = Resolve(wanted);
  std::vector<std::string> lines;
  for (size_t depth = 0; depth < frames.size(); ++depth) {
    lines.push_back(
        Format("%v======> %d: %v:%d", message, int(depth), frames[depth].file, frames[depth].line));
  }
  return lines;
}

Fault::Fault(const std::string& message)
    : std::runtime_error(message), impl_(std::make_shared<Impl>()) {
  // Drop the constructor's own frame so the first frame is the raise site.
  impl_->trace = boost::stacktrace::stacktrace(1, static_cast<std::size_t>(-1));
}

const std::vector<Frame>& Fault::frames() const {
  std::call_once(impl_->resolved,
                 [this] { impl_->frames = Resolve(AddressesOf(impl_->trace, 0)); });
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
