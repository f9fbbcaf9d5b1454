// One accepted connection of the local interface, as the HTTP library's stream.
//
// The library reads the request head a byte at a time and the body in pieces; everything it
// reads comes out of this connection's own buffer, which lives as long as the connection,
// so bytes of a pipelined next request are never lost between requests.
//
// Reading is bounded: the head and the body of one request must arrive before the request's
// deadline (set by BeginRequest), and the head may hold at most kMaxHeadBytes bytes in at
// most kMaxHeadLines lines. A head over those limits is answered 431 here and the connection
// ends. Writing has no deadline of its own (event streams stay open for hours) but gives up
// when the client takes no byte for write_stall.
//
// Thread safety: used by its connection's thread only, except Shutdown(), which any thread
// may call to end the connection (server stop).
#pragma once

#include <httplib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace web::internal {

inline constexpr std::size_t kMaxHeadBytes = 64 * base::kKiB;
inline constexpr int kMaxHeadLines = 100;

class Connection final : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(int fd, std::chrono::milliseconds write_stall);
  ~Connection() override;  // closes the socket
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waits until the first byte of a next request is here (already buffered, or on the
  // socket). False when the client closed, `idle` passed, or the connection was shut down.
  bool WaitForRequest(std::chrono::milliseconds idle);
  // Starts a request: the head limits apply again and reads fail once `deadline` has passed.
  void BeginRequest(std::chrono::milliseconds deadline);

  // The answer to the present request ends the connection.
  void CloseAfterAnswer() { close_after_ = true; }
  bool close_after() const { return close_after_; }
  // A read failed because the request's deadline passed.
  bool timed_out() const { return timed_out_; }
  // Ends the connection at once, without an answer (a handler fault).
  void Abort();
  // From any thread: wakes and fails every read and write (server stop).
  void Shutdown();
  // Ends the connection gracefully: when request bytes may still be unread, they are
  // drained for a short while first, so the client reads the answer instead of a reset.
  void Finish();

  // httplib::Stream
  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  // Refills the buffer: bytes read, 0 when the client closed, -1 on error or deadline.
  ssize_t Fill();
  // Accounts one head byte; false when the head is over its limits.
  bool CountHeadByte(char c);
  void RefuseHead();

  const int fd_;
  const std::chrono::milliseconds write_stall_;
  std::array<char, 16 * base::kKiB> buffer_{};
  std::size_t begin_ = 0, end_ = 0;

  std::optional<Clock::time_point> deadline_;
  bool in_head_ = false;
  std::size_t head_bytes_ = 0;
  int head_lines_ = 0;
  std::size_t line_bytes_ = 0;
  char previous_ = 0;

  bool timed_out_ = false;
  bool close_after_ = false;
  bool broken_ = false;  // no more writes: refused, aborted or failed
  std::atomic<bool> shut_{false};
};

// The answer written straight to a socket when a connection cannot be served (too many
// connections, no thread): "503 Service Unavailable" with a JSON error text, then closed.
void RejectConnection(int fd, const std::string& why);

// The security headers every answer carries.
const httplib::Headers& SecurityHeaders();

}  // namespace web::internal
