#include "web/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "base/fault.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "events/events.h"
#include "web/console_files.h"
#include "web/proxy.h"
#include "web/routes.h"

namespace web {
namespace {

// httplib keeps time limits as int milliseconds and treats 0 as "expire at once";
// about 23 days stands for "no limit".
constexpr time_t kNoLimitSeconds = 2'000'000;
// Idle keep-alive connections poll; a short idle limit keeps an idle process near zero CPU.
constexpr time_t kKeepAliveIdleSeconds = 5;
constexpr size_t kKeepAliveMaxRequests = 1000;
// How often an event stream looks at its client while no event comes.
constexpr auto kStreamTick = std::chrono::milliseconds(200);
// At most this much of a burst is gathered into one write to an event stream.
constexpr size_t kStreamBatchBytes = size_t{256} * 1024;

// One thread per connection. Shutdown waits until every connection thread has ended.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      base::MutexLock lock(mu_);
      ++active_;
    }
    std::thread([this, fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
        // Nothing from a connection may end the process; handler faults are handled before.
      }
      base::MutexLock lock(mu_);
      if (--active_ == 0) cv_.notify_all();
    }).detach();
  }
  void shutdown() override {
    base::MutexLock lock(mu_);
    lock.Wait(cv_, [this]() REQUIRES(mu_) { return active_ == 0; });
  }

 private:
  base::Mutex mu_;
  std::condition_variable cv_;
  int active_ GUARDED_BY(mu_) = 0;
};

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

// Closes the connection of a request whose handler faulted, without an answer. The server
// library does not expose the socket, so it is found by its peer address among our fds
// (this runs only after a fault). After shutdown() the library's write fails and it drops
// the connection.
void AbortConnection(const httplib::Request& req, int local_port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    int fd = static_cast<int>(std::strtol(e->d_name, nullptr, 10));
    if (fd <= 2) continue;
    sockaddr_storage peer{}, local{};
    socklen_t pl = sizeof peer, ll = sizeof local;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (peer.ss_family != AF_INET || local.ss_family != AF_INET) continue;
    auto* p = reinterpret_cast<sockaddr_in*>(&peer);
    auto* l = reinterpret_cast<sockaddr_in*>(&local);
    char addr[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &p->sin_addr, addr, sizeof addr);
    if (ntohs(l->sin_port) == local_port && ntohs(p->sin_port) == req.remote_port &&
        req.remote_addr == addr) {
      ::shutdown(fd, SHUT_RDWR);
      break;
    }
  }
  ::closedir(dir);
}

}  // namespace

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
  if (req.method == "GET" || req.method == "HEAD") return {};
  const std::string origin = req.Header("Origin");
  if (!origin.empty() && origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p) {
    return "request refused: cross-origin request";
  }
  if (req.Header("Sec-Fetch-Site") == "cross-site") return "request refused: cross-site request";
  return {};
}

struct Server::Impl {
  ServerOptions options;
  httplib::Server http;
  int port = 0;
  std::atomic<bool> stopping{false};

  void HandleFault(const httplib::Request& req, const std::exception* e) {
    base::Stdout("http: panic serving " + req.remote_addr + ":" + std::to_string(req.remote_port) +
                 ": " + (e ? e->what() : "unknown fault") + "\n" + base::DescribeFault(e));
    AbortConnection(req, port);
  }

  void Call(const base::Handler& handler, base::Request& r, const httplib::Request& req,
            httplib::Response& res) {
    try {
      base::HandlerResult result = handler(r);
      r.Body();  // an unread body must not be taken for the next request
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

  void ServeEvents(httplib::Response& res) {
    auto subscriber = events::Subscribe();
    res.set_header("Cache-Control", "no-cache");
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
    http.Post(route.path,
              [this, h = route.handler](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
                base::Request r = ToRequest(req);
                r.body.reset();
                r.read_body = [&reader] {
                  std::string body;
                  reader([&body](const char* data, size_t n) {
                    body.append(data, n);
                    return true;
                  });
                  return body;
                };
                Call(h, r, req, res);
              });
  }

  void RegisterCatchAll() {
    // Registered last and for every method, so the routes above win.
    const std::string any = R"(/.*)";
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      base::Request r = ToRequest(req);
      if (options.dev_proxy) {
        Call(
            [this](const base::Request& q) -> base::HandlerResult {
              return Proxy(options.proxy_target, q);
            },
            r, req, res);
        return;
      }
      Render(r, ServeConsoleFile(req.path), res);
    };
    http.Get(any, handler);
    http.Post(any, handler);
    http.Put(any, handler);
    http.Patch(any, handler);
    http.Delete(any, handler);
    http.Options(any, handler);
  }
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  auto& http = impl_->http;
  http.new_task_queue = [] { return new ThreadPerConnection(); };
  http.set_read_timeout(kNoLimitSeconds);
  http.set_write_timeout(kNoLimitSeconds);
  http.set_keep_alive_timeout(kKeepAliveIdleSeconds);
  http.set_keep_alive_max_count(kKeepAliveMaxRequests);
  // The library's default also sets SO_REUSEPORT, which would let a second copy listen on
  // the same port and share its connections. Only address reuse (for quick restarts).
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // HTTP/1.1: a request with neither Content-Length nor chunked encoding has no body.
    // Without this the library would wait for the body until the client closes.
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      const_cast<httplib::Request&>(req).headers.emplace("Content-Length", "0");
    }
    base::Request r = ToRequest(req);
    std::string refusal = GuardRequest(r, impl_->port);
    if (refusal.empty()) return httplib::Server::HandlerResponse::Unhandled;
    base::Log(refusal, "from", r.remote_addr, r.method, r.path);
    base::Response answer = base::Response::Json(refusal);
    answer.status = 403;
    Render(r, std::move(answer), res);
    return httplib::Server::HandlerResponse::Handled;
  });
  for (const auto& route : RouteTable()) impl_->Register(route);
  impl_->RegisterCatchAll();
}

Server::~Server() { Stop(); }

base::Error Server::Bind() {
  auto& o = impl_->options;
  errno = 0;
  int port = o.port == 0 ? impl_->http.bind_to_any_port(o.host)
                         : (impl_->http.bind_to_port(o.host, o.port) ? o.port : -1);
  if (port < 0) {
    int err = errno ? errno : EADDRINUSE;
    return base::Error("listen tcp " + o.host + ":" + std::to_string(o.port) +
                       ": bind: " + base::ErrnoText(err));
  }
  impl_->port = port;
  return {};
}

int Server::port() const { return impl_->port; }

base::Error Server::Serve() {
  if (!impl_->http.listen_after_bind()) {
    if (impl_->stopping) return {};
    return base::Error("accept tcp 127.0.0.1:" + std::to_string(impl_->port) + ": listener failed");
  }
  return {};
}

void Server::Stop() {
  impl_->stopping = true;
  impl_->http.stop();
}

void ServerTask() {
  base::ErrorRecover([] {
    ServerOptions options;
    const char* mode = std::getenv("BUILD_MODE");
    options.dev_proxy = mode && std::string(mode) == "DEV";
    Server server(std::move(options));
    base::Error err = server.Bind();
    if (!err) err = server.Serve();
    if (!err) err = base::Error("http: Server closed");
    base::Log(err.text());
  });
  std::_Exit(1);  // no orderly shutdown: other tasks are cut off where they stand
}

}  // namespace web
