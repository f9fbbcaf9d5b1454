#include "e2e/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

namespace e2e {

Process::Process(const testing_support::TempDir& dir, const std::map<std::string, std::string>& env,
                 int nofile, const std::string& cwd)
    : dir_(dir) {
  std::string exe = dir.Join("dorvikkestrum");
  std::filesystem::copy_file(DORVIK_BINARY, exe, std::filesystem::copy_options::overwrite_existing);
  pid_ = fork();
  if (pid_ == 0) {
    int out = open(dir.Join("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (chdir(cwd.empty() ? dir.path().c_str() : cwd.c_str()) != 0) _exit(126);
    dup2(out, 1);
    dup2(out, 2);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("BUILD_MODE");
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    if (nofile > 0) {
      rlimit r{rlim_t(nofile), rlim_t(nofile)};
      if (setrlimit(RLIMIT_NOFILE, &r) != 0) _exit(125);
    }
    execl(exe.c_str(), "dorvikkestrum", nullptr);
    _exit(127);
  }
}

Process::~Process() { Kill(); }

void Process::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int Process::WaitExit(std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

bool Process::Alive() const {
  if (pid_ <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string pid, comm, state;
  if (!(stat >> pid >> comm >> state)) return false;
  return state != "Z" && state != "X";
}

long Process::PeakRssKiB() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      long kib = -1;
      status >> kib;
      return kib;
    }
  }
  return -1;
}

std::string Process::Stdout() const { return dir_.Read("stdout.txt"); }

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

Answer Http(const std::string& method, const std::string& path, const std::string& body,
            const std::string& extra_headers, std::chrono::milliseconds wait, int port) {
  Answer a;
  int fd = Connect(port);
  if (fd < 0) {
    a.status = -1;
    return a;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + extra_headers +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  close(fd);
  auto split = got.find("\r\n\r\n");
  if (got.size() > 12 && split != std::string::npos) {
    a.status = std::stoi(got.substr(9, 3));
    a.headers = got.substr(0, split);
    a.body = got.substr(split + 4);
  }
  return a;
}

RawAnswer Raw(const std::string& bytes, bool half_close, std::chrono::milliseconds wait) {
  RawAnswer a;
  int fd = Connect();
  if (fd < 0) {
    a.status = -1;
    return a;
  }
  // Sending and reading interleave, so a server that answers early (413) and stops reading
  // is seen instead of blocking the sender.
  size_t sent = 0;
  bool sending = true;
  auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    if (sending && sent == bytes.size()) {
      if (half_close) shutdown(fd, SHUT_WR);
      sending = false;
    }
    pollfd p{fd, short(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 50) <= 0) continue;
    if (p.revents & POLLIN) {
      char buf[65536];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        a.closed = true;
        break;
      }
      a.all.append(buf, size_t(n));
    } else if (sending && (p.revents & POLLOUT)) {
      ssize_t n = send(fd, bytes.data() + sent, std::min<size_t>(bytes.size() - sent, 1 << 16),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += size_t(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sending = false;
      }
    } else if (p.revents & (POLLHUP | POLLERR)) {
      a.closed = true;
      break;
    }
  }
  close(fd);
  auto split = a.all.find("\r\n\r\n");
  if (a.all.size() > 12 && split != std::string::npos) {
    a.status = std::stoi(a.all.substr(9, 3));
    a.headers = a.all.substr(0, split);
    a.body = a.all.substr(split + 4);
  }
  return a;
}

bool WaitForServer(std::chrono::milliseconds deadline) {
  return testing_support::WaitFor([] { return Http("GET", "/_app/version.json").status == 200; },
                                  deadline);
}

}  // namespace e2e
