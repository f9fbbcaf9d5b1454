#include "vm/runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <variant>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "events/events.h"
#include "store/paths.h"

namespace vm {
namespace {

// The longest UTF-8 sequence less one: what a chunk boundary can cut off a character.
constexpr std::size_t kMaxCarry = 3;

// Appends whole chunks to console.log; remembers the first failure and goes on.
class ConsoleLog {
 public:
  explicit ConsoleLog(int fd) : fd_(fd) {}
  ConsoleLog(const ConsoleLog&) = delete;
  ConsoleLog& operator=(const ConsoleLog&) = delete;
  ~ConsoleLog() { ::close(fd_); }

  void Append(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (first_error_.empty()) first_error_ = base::ErrnoText(n < 0 ? errno : EIO);
        return;  // the chunk is lost in the file; the reading goes on
      }
      data.remove_prefix(size_t(n));
    }
  }
  const std::string& first_error() const { return first_error_; }

 private:
  int fd_;
  std::string first_error_;
};

// Where `text` can be cut so that no UTF-8 character is split: its size, or the start of an
// incomplete sequence at its end. Bytes that are not UTF-8 at all are never held back.
std::size_t CompletePrefix(std::string_view text) {
  const std::size_t size = text.size();
  for (std::size_t back = 1; back <= kMaxCarry + 1 && back <= size; ++back) {
    const auto c = static_cast<unsigned char>(text[size - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back && c < 0xF8 ? size - back : size;
  }
  return size;
}

// Passes a run's output on as events, stream by stream, keeping characters whole.
class LiveOutput {
 public:
  explicit LiveOutput(const LogSink& sink) : sink_(sink) {}

  void Add(base::Stream stream, std::string_view bytes) {
    std::string& carry = carry_[stream == base::Stream::kStderr ? 1 : 0];
    if (carry.empty()) {
      const std::size_t cut = CompletePrefix(bytes);
      Send(bytes.substr(0, cut));
      carry.assign(bytes.substr(cut));
      return;
    }
    std::string joined = carry + std::string(bytes);
    const std::size_t cut = CompletePrefix(joined);
    Send(std::string_view(joined).substr(0, cut));
    carry = joined.substr(cut);
  }

  // Sends what was held back: it never became a whole character.
  void Flush() {
    for (std::string& carry : carry_) {
      if (!carry.empty()) Send(carry);
      carry.clear();
    }
  }
  bool sent() const { return sent_; }

 private:
  void Send(std::string_view text) {
    if (text.empty()) return;
    sink_(text);
    sent_ = true;
  }

  const LogSink& sink_;
  std::string carry_[2];
  bool sent_ = false;
};

base::Error Fail(const LogSink& sink, base::Error err) {
  sink(err.text() + "\n");
  return err;
}

}  // namespace

std::string CommandLine(const Command& command) {
  std::string out;
  for (size_t i = 0; i < command.size(); ++i) {
    if (i) out += ' ';
    out += command[i];
  }
  return out;
}

base::Error runCommand(base::Env& env, const Command& command, TimeLimit limit) {
  return runCommand(
      env, command, [](std::string_view text) { events::sendLog(text); }, limit);
}

base::Error runCommand(base::Env& env, const Command& command, const LogSink& sink,
                       TimeLimit limit) {
  const std::string log_path = store::BasePath(env, "console.log");
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (log_fd < 0) {
    base::Error err("open " + log_path + ": " + base::ErrnoText(errno));
    base::Log("os.OpenFile:", err);
    return Fail(sink, err);
  }
  ConsoleLog console(log_fd);
  LiveOutput live(sink);

  base::ChildOptions options;
  options.limit = limit;
  // Room for a character held back from the chunk before, within one event.
  options.max_chunk = kLogEventBytes - kMaxCarry;
  auto outcome = base::RunChild(command, options, [&](base::Stream stream, std::string_view bytes) {
    console.Append(bytes);
    live.Add(stream, bytes);
  });

  if (const auto* start = std::get_if<base::ChildStartError>(&outcome)) {
    using Step = base::ChildStartError::Step;
    const char* label = start->step == Step::kStdoutPipe   ? "cmd.StdoutPipe():"
                        : start->step == Step::kStderrPipe ? "cmd.StderrPipe():"
                                                           : "cmd.Start";
    base::Log(label, start->error);
    return Fail(sink, start->error);
  }
  const auto& end = std::get<base::ChildEnd>(outcome);
  live.Flush();
  if (!console.first_error().empty()) {
    base::Log("runCommand console.log write error:", console.first_error());
  }
  if (end.ok()) {
    if (!live.sent()) sink("");  // a quiet command still yields its event
    return {};
  }

  std::string why;
  if (end.timed_out) {
    const std::string after = base::FormatLimit(*limit);
    base::Log("runCommand time limit:", CommandLine(command), "killed after", after);
    why = "killed after the time limit of " + after;
  } else {
    why = end.wait_error.empty() ? base::DescribeWaitStatus(end.status) : end.wait_error;
  }
  return Fail(sink, base::Error("cmd.Wait()  failed " + CommandLine(command) + " Error:" + why));
}

}  // namespace vm
