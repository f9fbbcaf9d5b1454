// Request handling through the route table with the request guard: the bytes of one client
// connection (one request or several, pipelined) as the server reads them. Handlers that
// would reach a peer or run a command are replaced by one that decodes the body as they do;
// the settings handlers are the real ones, on a settings.json in a temp folder.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "web/routes.h"
#include "web/server.h"

namespace {

class NoLog final : public base::LogOutput {
 public:
  void Write(std::string_view) override {}
};

base::HandlerResult DecodeBody(const base::Request& req) {
  auto [value, err] = base::ReadFirstJsonValue(req.Body());
  if (err) return err;
  return base::Response::Json(base::Json(value));
}

// Lives until the fuzzer exits; the temp folder goes with it.
struct Setup {
  std::string dir = "/tmp/dorvik-fuzz-request-XXXXXX";
  std::unique_ptr<base::Env> env;
  std::unique_ptr<web::Server> server;
  Setup() {
    if (!::mkdtemp(dir.data())) std::abort();
    env = std::make_unique<base::Env>(base::RealClock(), base::RealFileSystem(),
                                      base::Paths{dir, ""});
    base::SetLogOutput(std::make_unique<NoLog>());
    web::ServerOptions options;
    options.port = 0;
    options.request_deadline = std::chrono::seconds(2);
    options.keep_alive_idle = std::chrono::milliseconds(20);
    options.write_stall = std::chrono::seconds(2);
    options.routes = web::RouteTable(*env);
    for (auto& route : options.routes) {
      if (route.path != "/settings" && route.path != "/logs" && !route.event_stream) {
        route.handler = DecodeBody;
      }
    }
    server = std::make_unique<web::Server>(*env, std::move(options));
  }
  ~Setup() {
    server.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  std::thread client([&] {
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::send(pair[1], data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += size_t(n);
    }
    ::shutdown(pair[1], SHUT_WR);
    char buffer[65536];
    while (::recv(pair[1], buffer, sizeof buffer, 0) > 0) {
    }
  });
  setup.server->ServeConnection(pair[0]);  // closes pair[0]
  client.join();
  ::close(pair[1]);
  return 0;
}
