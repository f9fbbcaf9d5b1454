// The local HTTP interface: one plain HTTP server on the loopback interface.
//
// Each connection is served on a thread of its own (event streams stay open for hours and
// must never starve other requests), up to max_connections at once; beyond that a new
// connection is answered 503 and closed, and so is one for which no thread can be started.
// Every request passes the request guard first: the Host must name this server
// ("127.0.0.1:<port>" or "localhost:<port>"), a non-GET request must not come from another
// origin, and no API route answers a request that a browser marks as cross-site or
// same-site. A fault inside a handler ends only that request: a diagnostic goes to standard
// output and the connection is closed without an answer.
//
// Requests are read with limits: the head and the body must arrive within request_deadline
// (408 otherwise), the head is bounded (431), a body must fit its route's limit (413) and
// arrive whole with a valid length (400). No handler runs before its whole body is read. A
// refused request ends its connection after the answer, so unread bytes never pass for a
// next request. Every answer carries the security headers (no framing, no type sniffing).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "base/http.h"
#include "web/routes.h"

namespace web {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8800;  // 0 picks a free port (tests)
  // Forward unmatched requests to the development server instead of serving the console.
  bool dev_proxy = false;
  std::string proxy_target = "http://localhost:5173";
  // Connections served at once; each has a thread.
  int max_connections = 256;
  // Pending connections the kernel holds while all are busy (a burst of consoles).
  int backlog = 1024;
  // The head and body of one request must arrive within this.
  std::chrono::milliseconds request_deadline = std::chrono::seconds(30);
  // An idle keep-alive connection is closed after this.
  std::chrono::milliseconds keep_alive_idle = std::chrono::seconds(5);
  // A client that takes no byte of an answer for this long is dropped.
  std::chrono::milliseconds write_stall = std::chrono::minutes(2);
  // The route table; empty means RouteTable(env) (fuzzing puts in handlers that reach no peer).
  std::vector<Route> routes;
};

// The largest request body a path takes: 1 MiB for "/settings", 16 MiB for "/api",
// 64 KiB for anything else.
std::size_t BodyLimit(const std::string& path);

// Whether path is an API route (everything in the route table; not a console file).
bool IsApiPath(const std::string& path);

// Error answer: status 500, the error's text as a JSON string and a line end.
base::Response ErrorHandler(const base::Error& err, const base::Request& req);

// The request guard's verdict: empty when allowed, else the reason (answered 403).
std::string GuardRequest(const base::Request& req, int port);

class Server {
 public:
  // Serves the routes of `options`, or else RouteTable(env); `env` must outlive the server.
  Server(base::Env& env, ServerOptions options);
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
  // Serves one already connected socket on the calling thread until it ends, then closes it
  // (fuzzing and tests; Serve() does this on a thread per connection).
  void ServeConnection(int fd);
  // Stops accepting, ends event streams and waits for connection threads (tests).
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The server task started at start-up: guarded, on 127.0.0.1:8800, console files or the
// development proxy by BUILD_MODE. Logs the error and exits the process with status 1 when
// serving ends.
[[noreturn]] void ServerTask(base::Env& env);

}  // namespace web
