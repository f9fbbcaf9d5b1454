#include "web/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/bytes.h"
#include "base/json.h"

namespace web::internal {
namespace {

// How long Finish() keeps reading what a refused client still sends, and how much.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr std::size_t kDrainBytes = 4 * base::kMiB;

int MillisUntil(Connection::Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Connection::Clock::now()).count();
  if (left <= 0) return 0;
  return int(std::min<long long>(left, 1'000'000'000));
}

// Waits for `events`; false on timeout or error. timeout_ms < 0 waits for ever.
bool PollFor(int fd, short events, int timeout_ms) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

void AddressOf(const sockaddr_storage& a, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (a.ss_family == AF_INET6) {
    auto* in = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    port = ntohs(in->sin6_port);
  }
  ip = text;
}

bool SendAll(int fd, std::string_view data, int timeout_ms) {
  while (!data.empty()) {
    if (!PollFor(fd, POLLOUT, timeout_ms)) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Reads and drops what the client still sends, so closing does not reset the connection
// before it has read our answer.
void Drain(int fd, Connection::Clock::time_point until, std::size_t max_bytes) {
  char scratch[16 * base::kKiB];
  std::size_t total = 0;
  while (total < max_bytes) {
    if (!PollFor(fd, POLLIN, MillisUntil(until))) return;
    ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    total += size_t(n);
  }
}

std::string PlainAnswer(int status, const char* reason, const std::string& why) {
  std::string body = base::WriteJson(base::Json(why)) + "\n";
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& [k, v] : SecurityHeaders()) head.append(k).append(": ").append(v).append("\r\n");
  head += "Cache-Control: no-store\r\n";
  head += "Content-Type: application/json; charset=UTF-8\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  return head + body;
}

}  // namespace

const httplib::Headers& SecurityHeaders() {
  static const httplib::Headers headers = {
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy", "frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
  };
  return headers;
}

Connection::Connection(int fd, std::chrono::milliseconds write_stall)
    : fd_(fd), write_stall_(write_stall) {
  // The library writes an answer's head and body separately. With Nagle's algorithm the
  // body would wait for the client's delayed acknowledgement of the head, about 40 ms.
  const int yes = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

Connection::~Connection() { ::close(fd_); }

bool Connection::WaitForRequest(std::chrono::milliseconds idle) {
  if (begin_ < end_) return true;
  if (shut_ || broken_) return false;
  if (!PollFor(fd_, POLLIN, int(idle.count()))) return false;
  deadline_.reset();
  return Fill() > 0;
}

void Connection::BeginRequest(std::chrono::milliseconds deadline) {
  deadline_ = Clock::now() + deadline;
  in_head_ = true;
  head_bytes_ = 0;
  head_lines_ = 0;
  line_bytes_ = 0;
  previous_ = 0;
  timed_out_ = false;
}

void Connection::Abort() {
  broken_ = true;
  close_after_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

void Connection::Shutdown() {
  shut_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

void Connection::Finish() {
  if (shut_) return;
  ::shutdown(fd_, SHUT_WR);
  if (close_after_ && !broken_) Drain(fd_, Clock::now() + kDrainTime, kDrainBytes);
}

bool Connection::is_readable() const { return begin_ < end_ || PollFor(fd_, POLLIN, 0); }

bool Connection::is_writable() const {
  if (broken_ || shut_) return false;
  if (!PollFor(fd_, POLLOUT, int(write_stall_.count()))) return false;
  // A client that has gone away reads as end of stream; bytes it sent are still "alive".
  if (!PollFor(fd_, POLLIN, 0)) return true;
  char c;
  return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

ssize_t Connection::Fill() {
  for (;;) {
    if (shut_) return -1;
    int timeout = -1;
    if (deadline_) {
      timeout = MillisUntil(*deadline_);
      if (timeout == 0) {
        timed_out_ = true;
        return -1;
      }
    }
    if (!PollFor(fd_, POLLIN, timeout)) {
      if (timeout < 0) return -1;
      continue;  // the deadline is looked at again
    }
    ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return -1;
    }
    begin_ = 0;
    end_ = size_t(n);
    return n;
  }
}

bool Connection::CountHeadByte(char c) {
  ++head_bytes_;
  ++line_bytes_;
  if (c == '\n') {
    // The head ends with an empty line ("\r\n") after the request line.
    if (line_bytes_ == 2 && previous_ == '\r' && head_lines_ > 0) in_head_ = false;
    ++head_lines_;
    line_bytes_ = 0;
  }
  previous_ = c;
  return head_bytes_ <= kMaxHeadBytes && head_lines_ <= kMaxHeadLines + 1;
}

void Connection::RefuseHead() {
  SendAll(fd_,
          PlainAnswer(431, "Request Header Fields Too Large",
                      "request refused: the request head is too large"),
          int(write_stall_.count()));
  in_head_ = false;
  broken_ = true;  // the library's own answer to the failed read is not sent
  close_after_ = true;
}

ssize_t Connection::read(char* ptr, size_t size) {
  if (broken_ || size == 0) return -1;
  if (begin_ == end_) {
    ssize_t n = Fill();
    if (n <= 0) {
      // Whatever the library answers to a request cut off here, the connection ends with it.
      close_after_ = true;
      return n;
    }
  }
  size_t n = std::min(size, end_ - begin_);
  if (in_head_) {
    for (size_t i = 0; i < n; ++i) {
      if (!CountHeadByte(buffer_[begin_ + i])) {
        RefuseHead();
        return -1;
      }
      if (!in_head_) {
        n = i + 1;
        break;
      }
    }
  }
  std::memcpy(ptr, buffer_.data() + begin_, n);
  begin_ += n;
  return ssize_t(n);
}

ssize_t Connection::write(const char* ptr, size_t size) {
  if (broken_ || shut_) return -1;
  if (!SendAll(fd_, std::string_view(ptr, size), int(write_stall_.count()))) {
    broken_ = true;
    return -1;
  }
  return ssize_t(size);
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) AddressOf(a, ip, port);
}

void Connection::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) AddressOf(a, ip, port);
}

void RejectConnection(int fd, const std::string& why) {
  // Whatever the client already sent is read first: closing with unread bytes would reset
  // the connection and the client would never see the answer.
  Drain(fd, Connection::Clock::now(), 1 << 20);
  SendAll(fd, PlainAnswer(503, "Service Unavailable", why), 0);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace web::internal
