#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/files.h"
#include "base/unique_fd.h"

extern char** environ;

namespace base {
namespace {

using SteadyClock = std::chrono::steady_clock;

// After a kill, how long the pipes are still read: the killed writers close them at once,
// only a writer outside the group could keep them open.
constexpr auto kDrainAfterKill = std::chrono::seconds(2);
// Without a process descriptor (an old kernel), how often the program's end is looked for.
constexpr int kExitPollMs = 20;

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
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
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
};

// Milliseconds left until `deadline` for poll(), at most `cap` (an hour when negative: the
// caller simply polls again); 0 once it has passed.
int MillisLeft(SteadyClock::time_point deadline, int cap) {
  constexpr int kHour = 3'600'000;
  if (cap < 0 || cap > kHour) cap = kHour;
  const auto now = SteadyClock::now();
  if (deadline <= now) return 0;
  if (deadline - now > std::chrono::milliseconds(cap)) return cap;
  return int(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
}

// True once the program has ended. The zombie is left in place (WNOWAIT): while it is not
// reaped, its process id and group id cannot be given to another process, so a later kill of
// the group can only reach what the program left behind.
bool HasExited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.empty()) return {"", Error("exec: no command")};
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
    candidate.append("/").append(name);
    if (IsExecutableFile(candidate)) return {candidate, {}};
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {"", Error("exec: \"" + name + "\": executable file not found in $PATH")};
}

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

std::string FormatLimit(std::chrono::milliseconds limit) {
  const long long total_ms = limit.count();
  const long long h = total_ms / 3'600'000, m = total_ms / 60'000 % 60;
  const long long s = total_ms / 1000 % 60, ms = total_ms % 1000;
  std::string secs = std::to_string(s);
  if (ms) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03lld", ms);
    secs += frac;
    while (secs.back() == '0') secs.pop_back();
  }
  if (h) return std::to_string(h) + "h" + std::to_string(m) + "m" + secs + "s";
  if (m) return std::to_string(m) + "m" + secs + "s";
  return secs + "s";
}

std::variant<ChildEnd, ChildStartError> RunChild(const std::vector<std::string>& argv,
                                                 const ChildOptions& options,
                                                 const OutputFn& on_output) {
  using Step = ChildStartError::Step;
  int out_pipe[2], err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return ChildStartError{Step::kStdoutPipe, Error("pipe: " + ErrnoText(errno))};
  }
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  UniqueFd err_read, err_write;
  if (!options.merge_streams) {
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      return ChildStartError{Step::kStderrPipe, Error("pipe: " + ErrnoText(errno))};
    }
    err_read.Reset(err_pipe[0]);
    err_write.Reset(err_pipe[1]);
  }

  auto [path, look_err] = LookPath(argv.empty() ? std::string() : argv.front());
  if (look_err) return ChildStartError{Step::kStart, look_err};

  SpawnAttrs spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(
      &spawn.actions, options.merge_streams ? out_write.get() : err_write.get(), STDERR_FILENO);
  // Default signal handling and nothing blocked, whatever this process ignores or blocks on
  // its own threads (a server typically ignores SIGPIPE); a group of its own for the kill.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&spawn.attr, &all);
  posix_spawnattr_setsigmask(&spawn.attr, &none);
  posix_spawnattr_setpgroup(&spawn.attr, 0);
  posix_spawnattr_setflags(&spawn.attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const auto started = SteadyClock::now();
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &spawn.actions, &spawn.attr, args.data(), environ);
  if (rc != 0) {
    return ChildStartError{Step::kStart, Error("fork/exec " + path + ": " + ErrnoText(rc))};
  }
  // Only the program holds the write ends now: each stream ends when it (and whatever it
  // handed its output to) has finished writing.
  out_write.Close();
  err_write.Close();
  UniqueFd pidfd(int(::syscall(SYS_pidfd_open, pid, 0)));  // -1 on kernels without it

  const auto deadline = options.limit ? started + *options.limit : SteadyClock::time_point::max();
  const std::size_t chunk = options.max_chunk ? options.max_chunk : 1;
  std::unique_ptr<char[]> buffer(new char[chunk]);
  UniqueFd* streams[2] = {&out_read, &err_read};

  // Reads whatever is ready; false when nothing is open any more.
  auto pump = [&](SteadyClock::time_point until, bool watch_exit, bool& exited) {
    pollfd fds[3];
    int stream_of[3] = {-1, -1, -1};
    nfds_t n = 0;
    for (int s = 0; s < 2; ++s) {
      if (streams[s]->get() < 0) continue;
      fds[n] = {streams[s]->get(), POLLIN, 0};
      stream_of[n++] = s;
    }
    const bool pipes_open = n > 0;
    const bool use_pidfd = watch_exit && !exited && pidfd.get() >= 0;
    if (use_pidfd) fds[n++] = {pidfd.get(), POLLIN, 0};
    if (n == 0) return false;
    const int cap = watch_exit && !exited && pidfd.get() < 0 ? kExitPollMs : -1;
    int ready = ::poll(fds, n, MillisLeft(until, cap));
    if (ready < 0 && errno != EINTR) return false;
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (stream_of[i] < 0) {
        exited = true;
        continue;
      }
      UniqueFd& fd = *streams[stream_of[i]];
      ssize_t got = ::read(fd.get(), buffer.get(), chunk);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        fd.Close();
        continue;
      }
      on_output(stream_of[i] == 0 ? Stream::kStdout : Stream::kStderr,
                std::string_view(buffer.get(), size_t(got)));
    }
    if (watch_exit && !exited && pidfd.get() < 0) exited = HasExited(pid);
    return pipes_open || !exited;
  };

  ChildEnd end;
  bool exited = false;
  // Both streams to their end and the program's end, or the deadline.
  while (SteadyClock::now() < deadline) {
    if (!pump(deadline, true, exited)) break;
    if (exited && out_read.get() < 0 && err_read.get() < 0) break;
  }
  const bool pipes_open = out_read.get() >= 0 || err_read.get() >= 0;
  if (!exited || pipes_open) {
    if (!exited) exited = HasExited(pid);
    if (!exited || pipes_open) {
      end.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);  // in case it moved itself to another group
      const auto drain_until = SteadyClock::now() + kDrainAfterKill;
      bool ignored = true;
      while (SteadyClock::now() < drain_until && pump(drain_until, false, ignored)) {
      }
    }
  }
  out_read.Close();
  err_read.Close();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      end.wait_error = "wait: " + ErrnoText(errno);
      break;
    }
  }
  end.status = status;
  return end;
}

}  // namespace base
