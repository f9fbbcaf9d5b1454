// A fake Kestrum server for tests: plain HTTP, or TLS that requires and verifies a client
// certificate. It records every request and answers from a table that tests change at any
// time.
//
// Answers are looked up by method and raw path: an exact entry ("GET", "/dorvik/status")
// first, then the longest prefix entry (a path ending in "*", such as "/api/*"), then the
// default 404. An entry is either a fixed Answer (status, headers, body, delay) or a
// Handler for anything dynamic (streamed downloads, upload sinks, ...). Defaults:
//   GET  /dorvik/status           200 "[]" (application/json)
//   POST /dorvik/update_syskanri  200 ""
//   GET and POST /api/*           200 "<xmlresult/>" (application/xml)
// More endpoints are added with SetAnswer / SetHandler; nothing else needs to change.
//
// Thread-safe: the table and the record are guarded by one mutex; handlers run on the
// server's connection threads. Stop() (also run by the destructor) cuts every pending delay
// short and waits for all connection threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace fakes {

struct TestCerts;

// One request as received.
struct Recorded {
  std::string method;
  std::string path;   // raw, as sent (before "?")
  std::string query;  // raw, as sent (after "?"), "" when none
  bool has_query = false;
  std::vector<std::pair<std::string, std::string>> headers;
  long long body_size = 0;
  std::string body_md5;   // lower-case hex
  std::string body;       // the first body_keep_limit() bytes
  bool has_auth = false;  // a basic-authentication header came
  std::string user, pass;
  std::string client_cn;  // subject CN of the client certificate ("" on plain HTTP)

  // The first header of that name, ignoring case; "" when absent.
  std::string Header(const std::string& name) const;
};

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before the answer; cut short by Stop()
};

// Fills the answer itself. `request` is the record made of this request (body included up
// to the keep limit).
using Handler = std::function<void(const httplib::Request& req, const Recorded& request,
                                   httplib::Response& res)>;

struct FakeOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  bool tls = false;
  // TLS: server certificate and key (PEM), and the authority that client certificates
  // must chain to.
  std::string cert_file, key_file, client_ca_file;
};

class FakeKestrum {
 public:
  explicit FakeKestrum(FakeOptions options);
  ~FakeKestrum();
  FakeKestrum(const FakeKestrum&) = delete;
  FakeKestrum& operator=(const FakeKestrum&) = delete;

  static std::unique_ptr<FakeKestrum> Plain();
  static std::unique_ptr<FakeKestrum> Tls(const TestCerts& certs);

  int port() const { return port_; }
  bool tls() const { return options_.tls; }
  // "http(s)://<host>:<port>"; host defaults to the bound address.
  std::string URL(const std::string& host = "") const;

  void SetAnswer(const std::string& method, const std::string& path, Answer answer);
  void SetHandler(const std::string& method, const std::string& path, Handler handler);
  // Shorthands for the common endpoints.
  void SetStatus(int status, std::string body = "[]",
                 std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  void SetApiAnswer(Answer answer);  // GET and POST /api/*

  // Called for every request, right after it was recorded (end-to-end recording).
  void SetObserver(std::function<void(const Recorded&)> observer);

  std::vector<Recorded> Requests() const;
  std::vector<Recorded> RequestsTo(const std::string& path) const;
  std::size_t CountTo(const std::string& path) const;
  // Waits until at least n requests have been recorded (true) or the deadline passed.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds deadline) const;
  void ClearRequests();

  void set_body_keep_limit(std::size_t bytes);

  void Stop();

 private:
  struct Entry {
    Answer answer;
    Handler handler;
  };
  void Serve(const httplib::Request& req, httplib::Response& res, Recorded rec);
  bool WaitDelay(std::chrono::milliseconds d);

  FakeOptions options_;
  std::unique_ptr<httplib::Server> http_;
  std::thread listener_;
  int port_ = 0;

  mutable base::Mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, Entry> table_ GUARDED_BY(mu_);
  std::vector<Recorded> requests_ GUARDED_BY(mu_);
  std::function<void(const Recorded&)> observer_ GUARDED_BY(mu_);
  std::size_t keep_limit_ GUARDED_BY(mu_) = 1 << 20;
  bool stopping_ GUARDED_BY(mu_) = false;
};

// Lower-case hex MD5 of bytes (tests compare uploaded bodies with it).
std::string Md5Hex(const std::string& bytes);

}  // namespace fakes
