// The local HTTP interface: one plain HTTP server on the loopback interface.
//
// Each connection is served on a thread of its own (event streams stay open for hours and
// must never starve other requests). Every request passes the request guard first: the Host
// must name this server ("127.0.0.1:<port>" or "localhost:<port>") and a non-GET request
// must not come from another origin. A fault inside a handler ends only that request: a
// diagnostic goes to standard output and the connection is closed without an answer.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/http.h"

namespace web {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8800;  // 0 picks a free port (tests)
  // Forward unmatched requests to the development server instead of serving the console.
  bool dev_proxy = false;
  std::string proxy_target = "http://localhost:5173";
};

// Error answer: status 500, the error's text as a JSON string and a line end.
base::Response ErrorHandler(const base::Error& err, const base::Request& req);

// The request guard's verdict: empty when allowed, else the reason (answered 403).
std::string GuardRequest(const base::Request& req, int port);

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket; on failure gives the error text
  // ("listen tcp 127.0.0.1:8800: bind: address already in use").
  base::Error Bind();
  // The bound port.
  int port() const;
  // Serves until Stop(); returns an error when the listener fails.
  base::Error Serve();
  // Stops accepting, ends event streams and waits for connection threads (tests).
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The server task started at start-up: guarded, on 127.0.0.1:8800, console files or the
// development proxy by BUILD_MODE. Logs the error and exits the process with status 1 when
// serving ends.
[[noreturn]] void ServerTask();

}  // namespace web
