#include "e2e/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace e2e {

Process::Process(const testing_support::TempDir& dir, const std::map<std::string, std::string>& env)
    : dir_(dir) {
  // Overwriting lets a reused folder get the current build.
  std::string exe = dir.Join("dorvikkestrum");
  std::filesystem::copy_file(DORVIK_BINARY, exe, std::filesystem::copy_options::overwrite_existing);
  pid_ = fork();
  // Runs only in the child. chdir makes console.log and the JSON files land in dir. Exit 126 means
  // chdir failed and 127 means exec failed, and WaitExit can tell them apart.
  if (pid_ == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    // stdout.txt is opened relative to the new working directory and takes both stdout and stderr,
    // which Stdout then reads.
    int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    // Without the display variables the binary runs headless. BUILD_MODE is removed, so only a
    // value passed in env chooses the mode.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("BUILD_MODE");
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    execl(exe.c_str(), "dorvikkestrum", nullptr);
    _exit(127);
  }
}

Process::~Process() { Kill(); }

void Process::Kill() {
  // Covers a process that never started and one already reaped, so a second Kill does nothing.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int Process::WaitExit(std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    // WNOHANG lets the loop check every 10 ms until the deadline. An exit by signal gives -1, the
    // same value as a timeout.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string Process::Stdout() const { return dir_.Read("stdout.txt"); }

Answer Http(const std::string& method, const std::string& path, const std::string& body,
            const std::string& extra_headers) {
  Answer a;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8800);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // -1 when nothing listens, which differs from 0 for an answer that could not be parsed.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    a.status = -1;
    return a;
  }
  std::string req = method + " " + path +
                    " HTTP/1.1\r\nHost: 127.0.0.1:8800\r\nConnection: close\r\n" + extra_headers +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // MSG_NOSIGNAL makes a closed peer give an error instead of raising SIGPIPE.
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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
  // The status is read from bytes 9–11 of the status line, e.g. "HTTP/1.1 404 Not Found" gives
  // 404. A reply with no blank line leaves the status at 0.
  if (got.size() > 12 && split != std::string::npos) {
    a.status = std::stoi(got.substr(9, 3));
    a.headers = got.substr(0, split);
    a.body = got.substr(split + 4);
  }
  return a;
}

bool WaitForServer(std::chrono::milliseconds deadline) {
  return testing_support::WaitFor([] { return Http("GET", "/_app/version.json").status == 200; },
                                  deadline);
}

}  // namespace e2e
