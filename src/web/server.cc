#include "web/server.h"

#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <set>
#include <system_error>
#include <thread>

#include "base/bytes.h"
#include "base/fault.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "events/events.h"
#include "web/connection.h"
#include "web/console_files.h"
#include "web/proxy.h"
#include "web/routes.h"

namespace web {
namespace {

using internal::Connection;

constexpr size_t kKeepAliveMaxRequests = 1000;
// How often an event stream looks at its client while no event comes.
constexpr auto kStreamTick = std::chrono::milliseconds(200);
// At most this much of a burst is gathered into one write to an event stream.
constexpr size_t kStreamBatchBytes = 256 * base::kKiB;

constexpr size_t kSettingsBodyLimit = base::kMiB;
constexpr size_t kApiBodyLimit = 16 * base::kMiB;
constexpr size_t kOtherBodyLimit = 64 * base::kKiB;

// The request being served on this thread: each connection has a thread of its own and the
// library calls our hooks and handlers on it.
struct Exchange {
  Connection* conn = nullptr;
  int refuse_status = 0;  // set while the head is screened: answered before any routing
  std::string refuse_text;
};
thread_local Exchange* t_exchange = nullptr;

// Makes the library announce "Connection: close" in the answer (it reads the request's
// header). The request object is the library's own, not a constant.
void AnnounceClose(const httplib::Request& req) {
  auto& headers = const_cast<httplib::Request&>(req).headers;
  headers.erase("Connection");
  headers.emplace("Connection", "close");
}

// The methods whose body the library reads before a handler runs; we read them ourselves.
bool MethodReadsBody(const std::string& m) {
  return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}

bool KnownMethod(const std::string& m) {
  return MethodReadsBody(m) || m == "GET" || m == "HEAD" || m == "OPTIONS";
}

// A Content-Length is decimal digits only; 19 digits always fit in 64 bits.
bool ParseLength(const std::string& text, size_t& out) {
  if (text.empty() || text.size() > 19) return false;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  out = size_t(v);
  return true;
}

// Screens the head of a request before anything else looks at it: how its body is framed
// and how large it is. Sets the exchange's refusal; never answers itself.
void ScreenHead(httplib::Request& req) {
  Exchange& ex = *t_exchange;
  ex.refuse_status = 0;
  ex.refuse_text.clear();
  auto refuse = [&](int status, std::string text) {
    ex.refuse_status = status;
    ex.refuse_text = std::move(text);
    ex.conn->CloseAfterAnswer();
    AnnounceClose(req);
  };
  if (!KnownMethod(req.method)) return refuse(400, "request refused: unsupported method");
  // Answers travel over loopback only, where compression saves nothing: the library would
  // compress with brotli at its top quality, which holds the console's 200 KB script back
  // by about 400 ms on a clinic PC before the page can draw anything.
  req.headers.erase("Accept-Encoding");

  const size_t te_count = req.get_header_value_count("Transfer-Encoding");
  const size_t cl_count = req.get_header_value_count("Content-Length");
  bool chunked = false;
  if (te_count > 0) {
    const std::string te = req.get_header_value("Transfer-Encoding");
    if (te_count > 1 || cl_count > 0 || strcasecmp(te.c_str(), "chunked") != 0) {
      return refuse(400, "request refused: unsupported Transfer-Encoding");
    }
    chunked = true;
  }
  size_t length = 0;
  if (cl_count > 0) {
    for (size_t i = 0; i < cl_count; ++i) {
      size_t v = 0;
      if (!ParseLength(req.get_header_value("Content-Length", i), v) || (i > 0 && v != length)) {
        return refuse(400, "request refused: invalid Content-Length");
      }
      length = v;
    }
  } else if (!chunked) {
    // HTTP/1.1: a request with neither Content-Length nor chunked encoding has no body.
    // Without this the library would wait for the body until the client closes.
    req.set_header("Content-Length", "0");
  }
  const size_t limit = BodyLimit(req.path);
  if (length > limit) {
    return refuse(413,
                  "request refused: the body is larger than " + std::to_string(limit) + " bytes");
  }
  // A body that nothing reads must not be taken for the next request.
  if ((chunked || length > 0) && !MethodReadsBody(req.method)) {
    ex.conn->CloseAfterAnswer();
    AnnounceClose(req);
  }
}

bool DeclaresBody(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") || req.get_header_value("Content-Length") != "0";
}

base::Request ToRequest(const httplib::Request& req) {
  base::Request r;
  r.method = req.method;
  r.path = req.path;
  for (const auto& [k, v] : req.params) r.query.emplace(k, v);
  auto q = req.target.find('?');
  if (q != std::string::npos) r.raw_query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
  r.remote_addr = req.remote_addr + ":" + std::to_string(req.remote_port);
  r.body = req.body;
  return r;
}

void Render(const base::Request& req, base::Response answer, httplib::Response& res) {
  res.status = answer.status;
  for (const auto& [k, v] : answer.headers) res.set_header(k, v);
  std::string body =
      answer.json ? base::JsonBody(*answer.json, req.HasQuery("pretty")) : std::move(answer.body);
  if (!answer.hold) {
    res.set_content(body, answer.content_type);
    return;
  }
  // The hold is released only once the answer has been written (or the client is gone).
  auto shared = std::make_shared<std::string>(std::move(body));
  res.set_content_provider(
      shared->size(), answer.content_type.empty() ? "text/plain" : answer.content_type.c_str(),
      [shared](size_t offset, size_t length, httplib::DataSink& sink) {
        sink.write(shared->data() + offset, length);
        return true;
      },
      [hold = answer.hold, shared](bool) mutable { hold.reset(); });
}

void RenderRefusal(int status, const std::string& text, httplib::Response& res) {
  base::Response answer = base::Response::Json(text);
  answer.status = status;
  Render(base::Request{}, std::move(answer), res);
}

// Reads the whole body within its path's limit. On failure answers 413 (too large), 408
// (too slow) or 400 (cut off, malformed) and ends the connection after the answer.
bool ReadBody(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader& reader, std::string& body) {
  const size_t limit = BodyLimit(req.path);
  bool over = false;
  bool whole = reader([&](const char* data, size_t n) {
    if (n > limit - body.size()) {
      over = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (whole) return true;
  Connection& conn = *t_exchange->conn;
  conn.CloseAfterAnswer();
  AnnounceClose(req);
  if (over) {
    RenderRefusal(
        413, "request refused: the body is larger than " + std::to_string(limit) + " bytes", res);
  } else if (conn.timed_out()) {
    RenderRefusal(408, "request refused: the request did not arrive in time", res);
  } else {
    RenderRefusal(400, "request refused: the body did not arrive whole", res);
  }
  return false;
}

}  // namespace

size_t BodyLimit(const std::string& path) {
  if (path == "/settings") return kSettingsBodyLimit;
  if (path == "/api") return kApiBodyLimit;
  return kOtherBodyLimit;
}

bool IsApiPath(const std::string& path) {
  static const std::set<std::string> paths = [] {
    // Only the paths are read: the handlers of this table are never called.
    static base::Env unused{base::RealClock(), base::RealFileSystem()};
    std::set<std::string> out;
    for (const auto& route : RouteTable(unused)) out.insert(route.path);
    return out;
  }();
  return paths.count(path) > 0;
}

base::Response ErrorHandler(const base::Error& err, const base::Request&) {
  base::Response r = base::Response::Json(err.text());
  r.status = 500;
  return r;
}

std::string GuardRequest(const base::Request& req, int port) {
  const std::string p = std::to_string(port);
  const std::string host = req.Header("Host");
  if (host != "127.0.0.1:" + p && host != "localhost:" + p) {
    return "request refused: unexpected Host header";
  }
  // A browser names where a request comes from; a page of another site may not even read
  // (GET /status makes authenticated probes and rewrites files). Scripts send no such header.
  const std::string fetch_site = req.Header("Sec-Fetch-Site");
  if (IsApiPath(req.path) && (fetch_site == "cross-site" || fetch_site == "same-site")) {
    return "request refused: cross-site request";
  }
  if (req.method == "GET" || req.method == "HEAD") return {};
  const std::string origin = req.Header("Origin");
  if (!origin.empty() && origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p) {
    return "request refused: cross-origin request";
  }
  if (fetch_site == "cross-site") return "request refused: cross-site request";
  return {};
}

// The library's request processing, driven by our own connections.
class HttpCore final : public httplib::Server {
 public:
  // The library ends a streamed answer early while it believes it has no listening socket;
  // ours is not its own, so it gets a stand-in that is never a descriptor.
  HttpCore() { svr_sock_ = kNotADescriptor; }
  static constexpr socket_t kNotADescriptor = 1 << 30;

  bool ServeRequest(httplib::Stream& stream, bool last, bool& closed,
                    const std::function<void(httplib::Request&)>& setup) {
    return process_request(stream, last, closed, setup);
  }
};

// One request read from memory, the answer discarded: drives the library without a socket.
class MemoryStream final : public httplib::Stream {
 public:
  explicit MemoryStream(std::string request) : request_(std::move(request)) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = request_.copy(ptr, size, position_);
    position_ += n;
    return ssize_t(n);
  }
  ssize_t write(const char*, size_t size) override { return ssize_t(size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return HttpCore::kNotADescriptor; }

 private:
  std::string request_;
  size_t position_ = 0;
};

// The library builds a few tables on their first use, as function-local statics: its set of
// known methods, the Range header's patterns and the pattern matcher's constants. Their
// guards are sound, but the library is not instrumented, so ThreadSanitizer cannot see them
// and takes the first use on one connection thread and a later read on another for a race.
// Using them once here, before the first server exists and so before any connection thread,
// orders every later use after the first where the tool can see it. Costs microseconds, once.
void UseLibraryTablesOnce() {
  static const bool used = [] {
    HttpCore core;
    core.Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "text/plain");
    });
    MemoryStream stream("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-0\r\n\r\n");
    bool closed = false;
    return core.ServeRequest(stream, true, closed, nullptr);
  }();
  (void)used;
}

struct Server::Impl {
  ServerOptions options;
  HttpCore http;
  int port = 0;
  int listen_fd = -1;
  std::atomic<bool> stopping{false};

  base::Mutex mu;
  std::condition_variable idle_cv;
  int active GUARDED_BY(mu) = 0;  // connection threads running
  std::set<Connection*> live GUARDED_BY(mu);
  bool refusing GUARDED_BY(mu) = false;  // the connection limit was reached

  void HandleFault(const httplib::Request& req, const std::exception* e) {
    base::Stdout("http: panic serving " + req.remote_addr + ":" + std::to_string(req.remote_port) +
                 ": " + (e ? e->what() : "unknown fault") + "\n" + base::DescribeFault(e));
    if (t_exchange) t_exchange->conn->Abort();
  }

  void Call(const base::Handler& handler, base::Request& r, const httplib::Request& req,
            httplib::Response& res) {
    try {
      base::HandlerResult result = handler(r);
      if (auto* err = std::get_if<base::Error>(&result)) {
        Render(r, ErrorHandler(*err, r), res);
      } else {
        Render(r, std::move(std::get<base::Response>(result)), res);
      }
    } catch (const std::exception& e) {
      HandleFault(req, &e);
    } catch (...) {
      HandleFault(req, nullptr);
    }
  }

  // The screening result for a request: the head's refusal, or the guard's. Empty when the
  // request may go on.
  bool Refuse(const httplib::Request& req, httplib::Response& res) {
    Exchange& ex = *t_exchange;
    if (ex.refuse_status != 0) {
      RenderRefusal(ex.refuse_status, ex.refuse_text, res);
      return true;
    }
    base::Request r = ToRequest(req);
    std::string refusal = GuardRequest(r, port);
    if (refusal.empty()) return false;
    base::Log(refusal, "from", r.remote_addr, r.method, r.path);
    if (DeclaresBody(req)) {
      ex.conn->CloseAfterAnswer();
      AnnounceClose(req);
    }
    RenderRefusal(403, refusal, res);
    return true;
  }

  void ServeEvents(httplib::Response& res) {
    auto subscriber = events::Subscribe();
    res.set_header("Cache-Control", "no-cache, no-store");
    res.set_header("Connection", "keep-alive");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, subscriber](size_t, httplib::DataSink& sink) {
          std::string payload;
          for (;;) {
            if (stopping || !sink.is_writable()) return false;
            switch (subscriber->Wait(kStreamTick, payload)) {
              case events::Subscriber::Next::kPayload: {
                // Events already queued go out in the same write: fewer system calls when
                // a burst comes, and no event waits for a later one.
                std::string wire = events::WireEvent(payload);
                while (wire.size() < kStreamBatchBytes &&
                       subscriber->Wait(std::chrono::milliseconds(0), payload) ==
                           events::Subscriber::Next::kPayload) {
                  wire += events::WireEvent(payload);
                }
                sink.write(wire.data(), wire.size());  // write errors: noticed next round
                return true;
              }
              case events::Subscriber::Next::kTimeout:
                continue;
              case events::Subscriber::Next::kOverflowed:
                base::Log("event stream closed: the client fell too far behind");
                return false;
            }
          }
        },
        [subscriber](bool) {
          events::Unsubscribe(subscriber);
          base::Log("client connection is closed");
        });
  }

  // A handler for requests with a body: the body is read whole (within its limit) before
  // the handler runs, so no handler waits for a client while it holds a lock.
  httplib::Server::HandlerWithContentReader WithBody(base::Handler handler) {
    return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                                const httplib::ContentReader& reader) {
      std::string body;
      if (!ReadBody(req, res, reader, body)) return;
      base::Request r = ToRequest(req);
      r.body = std::move(body);
      Call(handler, r, req, res);
    };
  }

  void Register(const Route& route) {
    if (route.event_stream) {
      http.Get(route.path,
               [this](const httplib::Request&, httplib::Response& res) { ServeEvents(res); });
      return;
    }
    if (route.method == "GET") {
      http.Get(route.path,
               [this, h = route.handler](const httplib::Request& req, httplib::Response& res) {
                 base::Request r = ToRequest(req);
                 Call(h, r, req, res);
               });
      return;
    }
    http.Post(route.path, WithBody(route.handler));
  }

  base::HandlerResult CatchAll(const base::Request& r) {
    if (options.dev_proxy) return Proxy(options.proxy_target, r);
    return ServeConsoleFile(r.path);
  }

  void RegisterCatchAll() {
    // Registered last and for every method, so the routes above win.
    const std::string any = R"(/.*)";
    auto plain = [this](const httplib::Request& req, httplib::Response& res) {
      base::Request r = ToRequest(req);
      Call([this](const base::Request& q) { return CatchAll(q); }, r, req, res);
    };
    auto with_body = WithBody([this](const base::Request& q) { return CatchAll(q); });
    http.Get(any, plain);
    http.Options(any, plain);
    http.Post(any, with_body);
    http.Put(any, with_body);
    http.Patch(any, with_body);
    http.Delete(any, with_body);
  }

  void Serve(int fd) {
    Connection conn(fd, options.write_stall);
    {
      base::MutexLock lock(mu);
      live.insert(&conn);
    }
    if (stopping) conn.Shutdown();
    Exchange exchange;
    exchange.conn = &conn;
    t_exchange = &exchange;
    const std::function<void(httplib::Request&)> screen = ScreenHead;
    for (size_t served = 0; served < kKeepAliveMaxRequests; ++served) {
      if (!conn.WaitForRequest(options.keep_alive_idle)) break;
      conn.BeginRequest(options.request_deadline);
      exchange.refuse_status = 0;
      bool closed = false;
      bool ok = http.ServeRequest(conn, served + 1 == kKeepAliveMaxRequests, closed, screen);
      if (!ok || closed || conn.close_after() || stopping) break;
    }
    t_exchange = nullptr;
    conn.Finish();
    base::MutexLock lock(mu);
    live.erase(&conn);
  }

  void Release() {
    base::MutexLock lock(mu);
    if (--active == 0) idle_cv.notify_all();
  }

  // Hands a new connection to a thread of its own, or turns it away with 503 when the
  // limit is reached or no thread can be started. Never throws.
  void Dispatch(int fd) {
    {
      base::MutexLock lock(mu);
      if (active >= options.max_connections) {
        if (!refusing) {
          base::Log("http:", active, "connections open; new ones are answered 503");
          refusing = true;
        }
        internal::RejectConnection(fd, "request refused: too many connections");
        return;
      }
      refusing = false;
      ++active;
    }
    try {
      std::thread([this, fd] {
        try {
          Serve(fd);
        } catch (...) {
          // Nothing from a connection may end the process; handler faults are handled before.
        }
        Release();
      }).detach();
    } catch (const std::system_error& e) {
      Release();
      base::Log("http: no thread for a connection:", e.what());
      internal::RejectConnection(fd, "request refused: the server is out of threads");
    }
  }
};

Server::Server(base::Env& env, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  UseLibraryTablesOnce();
  impl_->options = std::move(options);
  auto& http = impl_->http;
  // Only for the Keep-Alive header the library writes; our connections apply these.
  http.set_keep_alive_timeout(std::max<time_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(impl_->options.keep_alive_idle).count()));
  http.set_keep_alive_max_count(kKeepAliveMaxRequests);
  // A backstop: every body is read through our own limit first.
  http.set_payload_max_length(kApiBodyLimit);
  http.set_default_headers(internal::SecurityHeaders());
  http.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    // A refused request is answered before the client sends its body.
    if (impl_->Refuse(req, res)) {
      t_exchange->conn->CloseAfterAnswer();
      AnnounceClose(req);
      return res.status;
    }
    return 100;
  });
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (IsApiPath(req.path) && req.path != "/events") res.set_header("Cache-Control", "no-store");
    return impl_->Refuse(req, res) ? httplib::Server::HandlerResponse::Handled
                                   : httplib::Server::HandlerResponse::Unhandled;
  });
  for (const auto& route :
       impl_->options.routes.empty() ? RouteTable(env) : impl_->options.routes) {
    impl_->Register(route);
  }
  impl_->RegisterCatchAll();
}

Server::~Server() {
  Stop();
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
}

base::Error Server::Bind() {
  auto& o = impl_->options;
  auto fail = [&](int err) {
    return base::Error("listen tcp " + o.host + ":" + std::to_string(o.port) +
                       ": bind: " + base::ErrnoText(err));
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(o.port);
  if (::getaddrinfo(o.host.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
    return fail(EADDRNOTAVAIL);
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) return fail(errno);
  // Address reuse only (quick restarts); no port sharing, so a second copy cannot listen.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, o.backlog) != 0) {
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  impl_->port = bound.ss_family == AF_INET6
                    ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                    : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  impl_->listen_fd = fd;
  return {};
}

int Server::port() const { return impl_->port; }

base::Error Server::Serve() {
  auto& im = *impl_;
  // Kept in reserve: when descriptors run out it makes room to turn a client away instead
  // of leaving it in the backlog for ever.
  int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  base::Error failed;
  while (!im.stopping) {
    int fd = ::accept4(im.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      im.Dispatch(fd);
      continue;
    }
    const int err = errno;
    if (im.stopping) break;
    if (err == EMFILE || err == ENFILE) {
      if (spare >= 0) ::close(spare);
      int c = ::accept4(im.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        internal::RejectConnection(c, "request refused: the server is out of descriptors");
      }
      spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (spare < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
    if (err == ENOBUFS || err == ENOMEM || err == EAGAIN) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    failed = base::Error("accept tcp 127.0.0.1:" + std::to_string(im.port) + ": " +
                         base::ErrnoText(err));
    break;
  }
  if (spare >= 0) ::close(spare);
  return failed;
}

void Server::ServeConnection(int fd) {
  {
    base::MutexLock lock(impl_->mu);
    ++impl_->active;
  }
  try {
    impl_->Serve(fd);
  } catch (...) {
  }
  impl_->Release();
}

void Server::Stop() {
  auto& im = *impl_;
  im.stopping = true;
  if (im.listen_fd >= 0) ::shutdown(im.listen_fd, SHUT_RDWR);
  base::MutexLock lock(im.mu);
  for (Connection* c : im.live) c->Shutdown();
  lock.Wait(im.idle_cv, [&]() REQUIRES(im.mu) { return im.active == 0; });
}

void ServerTask(base::Env& env) {
  base::ErrorRecover([&env] {
    ServerOptions options;
    const char* mode = std::getenv("BUILD_MODE");
    options.dev_proxy = mode && std::string(mode) == "DEV";
    Server server(env, std::move(options));
    base::Error err = server.Bind();
    if (!err) err = server.Serve();
    if (!err) err = base::Error("http: Server closed");
    base::Log(err.text());
  });
  std::_Exit(1);  // no orderly shutdown: other tasks are cut off where they stand
}

}  // namespace web
