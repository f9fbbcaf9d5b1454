#include "vm/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "base/fault.h"
#include "base/files.h"
#include "base/log.h"
#include "base/mutex.h"
#include "events/events.h"
#include "store/paths.h"

extern char** environ;

namespace vm {
namespace {

// Output is kept in blocks of this size, read into directly: growing one string instead
// would copy the whole output again at every doubling and hold up to twice its size.
constexpr size_t kBlock = 1 << 20;

// Closes a descriptor once; -1 means "nothing held".
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: a name with a slash as it stands, otherwise the first executable file
// of that name on PATH (an empty PATH entry is the working directory).
base::Result<std::string> LookPath(const std::string& name) {
  if (name.empty()) return {"", base::Error("exec: no command")};
  if (name.find('/') != std::string::npos) return {name, {}};
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  size_t start = 0;
  while (true) {
    size_t end = path.find(':', start);
    std::string dir =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir;
    candidate += '/';
    candidate += name;
    if (IsExecutableFile(candidate)) return {candidate, {}};
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {"", base::Error("exec: \"" + name + "\": executable file not found in $PATH")};
}

// Go-style description of how a waited-for process ended badly.
std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    std::string text = name ? name : "signal " + std::to_string(WTERMSIG(status));
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + text;
  }
  return "wait status " + std::to_string(status);
}

// The shared console.log handle of one run. Each chunk is appended whole under the run's
// lock, so chunks keep the order in which the readers got them.
class ConsoleLog {
 public:
  explicit ConsoleLog(int fd) : fd_(fd) {}

  void Append(const char* data, size_t size) {
    base::MutexLock lock(mu_);
    while (size > 0) {
      ssize_t n = ::write(fd_.get(), data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (first_error_.empty()) first_error_ = base::ErrnoText(n < 0 ? errno : EIO);
        return;  // the chunk is lost in the file; the reader goes on reading
      }
      data += n;
      size -= size_t(n);
    }
  }

  std::string first_error() {
    base::MutexLock lock(mu_);
    return first_error_;
  }

 private:
  base::Mutex mu_;
  Fd fd_;
  std::string first_error_ GUARDED_BY(mu_);
};

// The whole output of one stream, in blocks filled in place.
class StreamBuffer {
 public:
  // Free room at the end, a new block when the last one is full.
  std::pair<char*, size_t> Room() {
    if (blocks_.empty() || used_ == kBlock) {
      blocks_.emplace_back(new char[kBlock]);  // not zeroed: only written pages are touched
      used_ = 0;
    }
    return {blocks_.back().get() + used_, kBlock - used_};
  }
  void Commit(size_t n) {
    used_ += n;
    size_ += n;
  }
  size_t size() const { return size_; }
  // Appends everything to out, releasing each block once copied.
  void MoveTo(std::string& out) {
    for (size_t i = 0; i < blocks_.size(); ++i) {
      out.append(blocks_[i].get(), i + 1 == blocks_.size() ? used_ : kBlock);
      blocks_[i].reset();
    }
    blocks_.clear();
    used_ = size_ = 0;
  }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;  // in the last block
  size_t size_ = 0;
};

// Reads one pipe to its end into `buffer`, copying each chunk to console.log first. Runs
// under the fault guard. The pipe is closed on every way out, so even a reader stopped by a
// fault cannot leave the command blocked on a full pipe.
void ReadStream(int raw_fd, ConsoleLog& log, StreamBuffer& buffer) {
  Fd fd(raw_fd);
  base::ErrorRecover([&] {
    while (true) {
      auto [room, size] = buffer.Room();
      ssize_t n = ::read(fd.get(), room, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      log.Append(room, size_t(n));
      buffer.Commit(size_t(n));
    }
  });
}

struct SpawnAttrs {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::string CommandLine(const Command& command) {
  std::string out;
  for (size_t i = 0; i < command.size(); ++i) {
    if (i) out += ' ';
    out += command[i];
  }
  return out;
}

base::Error runCommand(const Command& command) {
  return runCommand(command, [](std::string_view text) { events::sendLog(text); });
}

base::Error runCommand(const Command& command, const LogSink& sink) {
  const std::string log_path = store::BasePath("console.log");
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (log_fd < 0) {
    base::Error err("open " + log_path + ": " + base::ErrnoText(errno));
    base::Log("os.OpenFile:", err);
    return err;
  }
  ConsoleLog console(log_fd);

  // Close-on-exec on every pipe end: a command started meanwhile on another task must not
  // inherit our write ends, or our readers would wait for that command to end too.
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    base::Error err("pipe: " + base::ErrnoText(errno));
    base::Log("cmd.StdoutPipe():", err);
    return err;
  }
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    base::Error err("pipe: " + base::ErrnoText(errno));
    base::Log("cmd.StderrPipe():", err);
    return err;
  }
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  const std::string program = command.empty() ? std::string() : command.front();
  auto [path, look_err] = LookPath(program);
  if (look_err) {
    base::Log("cmd.Start", look_err);
    return look_err;
  }

  SpawnAttrs spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&spawn.actions, err_write.get(), STDERR_FILENO);
  // The command starts with default signal handling and nothing blocked, whatever this
  // process ignores or blocks on its own threads (a server typically ignores SIGPIPE).
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&spawn.attr, &all);
  posix_spawnattr_setsigmask(&spawn.attr, &none);
  posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &spawn.actions, &spawn.attr, argv.data(), environ);
  if (rc != 0) {
    base::Error err("fork/exec " + path + ": " + base::ErrnoText(rc));
    base::Log("cmd.Start", err);
    return err;
  }
  // Only the command holds the write ends now; the readers see the end of each stream when
  // the command (and anything it handed its output to) has finished writing.
  out_write.Close();
  err_write.Close();

  StreamBuffer out_text, err_text;
  auto start_reader = [&](Fd& fd, StreamBuffer& buffer) -> std::thread {
    int raw = fd.release();  // the reader task owns the descriptor from here on
    try {
      return std::thread(ReadStream, raw, std::ref(console), std::ref(buffer));
    } catch (const std::system_error& e) {
      // No task for this stream: closing it makes the command's writes fail instead of
      // blocking forever on a pipe nobody reads.
      base::Log("runCommand reader:", e.what());
      ::close(raw);
      return {};
    }
  };
  std::thread out_thread = start_reader(out_read, out_text);
  std::thread err_thread = start_reader(err_read, err_text);
  if (out_thread.joinable()) out_thread.join();
  if (err_thread.joinable()) err_thread.join();

  int status = 0;
  std::string wait_failure;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      wait_failure = "wait: " + base::ErrnoText(errno);
      break;
    }
  }

  if (std::string write_err = console.first_error(); !write_err.empty()) {
    base::Log("runCommand console.log write error:", write_err);
  }

  if (wait_failure.empty() && status != 0) wait_failure = DescribeWaitStatus(status);
  if (!wait_failure.empty()) {
    return base::Error("cmd.Wait()  failed " + CommandLine(command) + " Error:" + wait_failure);
  }
  std::string text;
  text.reserve(out_text.size() + err_text.size());
  out_text.MoveTo(text);
  err_text.MoveTo(text);
  sink(text);
  return {};
}

}  // namespace vm
