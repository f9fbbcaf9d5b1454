/*
 * Implements the fake server on cpp-httplib. The constructor builds a plain server or a TLS one
 * that demands client certificates, fills the answer table with defaults, routes GET, POST, PUT
 * and DELETE through two lambdas that turn each request into a Recorded, binds, and starts a
 * listener thread. Serve appends the record, wakes WaitForRequests, calls the observer, then
 * answers from the table by exact or longest-prefix match. mu_ guards the table, record, observer,
 * keep limit and stop flag; Stop sets the flag, which ends pending delays with 503, then stops the
 * server and joins the listener.
 */
#include "kestrum/fake_kestrum.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>

#include <stdexcept>

#include "base/format.h"
#include "kestrum/test_certs.h"

namespace fakes {
namespace {

// One thread per connection, so delayed answers never hold up other requests.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  // active_ is raised before the thread starts, so shutdown cannot see zero while a task is about
  // to run; exceptions from a task are swallowed because an uncaught one in a std::thread would
  // terminate the process.
  void enqueue(std::function<void()> fn) override {
    {
      base::MutexLock lock(mu_);
      ++active_;
    }
    std::thread([this, fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
      }
      base::MutexLock lock(mu_);
      if (--active_ == 0) cv_.notify_all();
    }).detach();
  }
  // Blocks until every detached connection thread has finished; those threads use this object, so
  // it must outlive them.
  void shutdown() override {
    base::MutexLock lock(mu_);
    lock.Wait(cv_, [this]() REQUIRES(mu_) { return active_ == 0; });
  }

 private:
  base::Mutex mu_;
  std::condition_variable cv_;
  int active_ GUARDED_BY(mu_) = 0;
};

class Md5 {
 public:
  // One digest per object: Hex finalizes the context, so no Add may follow it.
  Md5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~Md5() { EVP_MD_CTX_free(ctx_); }
  void Add(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, digest, &len);
    std::string out;
    for (unsigned int i = 0; i < len; ++i) base::AppendHexByte(out, digest[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// EVP_DecodeBlock writes 3 bytes per 4 input characters, so text.size() bytes is always enough
// room; invalid input gives "". Example: 4 characters ending in "=" give n = 3 and pad 1, leaving
// 2 bytes; ending in "==" leaves 1.
std::string Base64Decode(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(std::size_t(n) - pad);
  return out;
}

// Empty on plain HTTP or without a peer certificate; the fixed buffer truncates a longer CN to 255
// characters.
std::string ClientCN(const httplib::Request& req) {
  if (!req.ssl) return {};
  X509* cert = SSL_get0_peer_certificate(req.ssl);
  if (!cert) return {};
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  return cn;
}

// Splits the target at the first '?', so has_query tells "/p?" (empty query) from "/p". A decoded
// Basic value without ':' becomes the whole user with an empty password, and undecodable base64
// leaves an empty user with has_auth still true.
Recorded Record(const httplib::Request& req) {
  Recorded r;
  r.method = req.method;
  std::string target = req.target;
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) {
    r.query = target.substr(q + 1);
    r.has_query = true;
  }
  for (const auto& [k, v] : req.headers) {
    // The server library adds these for its own bookkeeping.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
      continue;
    r.headers.emplace_back(k, v);
  }
  std::string auth = r.Header("Authorization");
  if (auth.size() > 6 && strncasecmp(auth.c_str(), "Basic ", 6) == 0) {
    std::string plain = Base64Decode(auth.substr(6));
    auto colon = plain.find(':');
    r.has_auth = true;
    r.user = plain.substr(0, colon);
    if (colon != std::string::npos) r.pass = plain.substr(colon + 1);
  }
  r.client_cn = ClientCN(req);
  return r;
}

}  // namespace

// Searches headers in received order, so a repeated header yields its first value.
std::string Recorded::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

std::string Md5Hex(const std::string& bytes) {
  Md5 md5;
  md5.Add(bytes.data(), bytes.size());
  return md5.Hex();
}

FakeKestrum::FakeKestrum(FakeOptions options) : options_(std::move(options)) {
  if (options_.tls) {
    auto o = options_;
    http_ = std::make_unique<httplib::SSLServer>([o](SSL_CTX& ctx) {
      if (SSL_CTX_use_certificate_chain_file(&ctx, o.cert_file.c_str()) != 1) return false;
      if (SSL_CTX_use_PrivateKey_file(&ctx, o.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        return false;
      if (SSL_CTX_load_verify_locations(&ctx, o.client_ca_file.c_str(), nullptr) != 1) return false;
      SSL_CTX_set_client_CA_list(&ctx, SSL_load_client_CA_file(o.client_ca_file.c_str()));
      // FAIL_IF_NO_PEER_CERT makes the handshake fail when the client sends no certificate, and
      // the certificate must verify against client_ca_file.
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      return true;
    });
  } else {
    http_ = std::make_unique<httplib::Server>();
  }
  // A failed certificate, key or CA load in the callback shows up here as an invalid server.
  if (!http_->is_valid()) throw std::runtime_error("fake Kestrum: bad TLS setup");
  // Replaces httplib's fixed pool, so a delayed answer occupies only its own thread.
  http_->new_task_queue = [] { return new ThreadPerConnection(); };
  // An answer goes out as headers, then body: without this, Nagle's algorithm holds the body
  // back until the client's delayed acknowledgement, about 40 ms per request.
  http_->set_tcp_nodelay(true);

  Answer status;
  status.body = "[]";
  table_[{"GET", "/dorvik/status"}].answer = status;
  Answer push;
  push.content_type = "text/plain";
  table_[{"POST", "/dorvik/update_syskanri"}].answer = push;
  Answer api;
  api.body = "<xmlresult/>";
  api.content_type = "application/xml";
  table_[{"GET", "/api/*"}].answer = api;
  table_[{"POST", "/api/*"}].answer = api;

  const std::string any = R"(.*)";
  // GET and DELETE bodies arrive whole in req.body, so size and MD5 cover the full body while only
  // keep_limit_ bytes are stored.
  auto plain = [this](const httplib::Request& req, httplib::Response& res) {
    Recorded rec = Record(req);
    rec.body_size = static_cast<long long>(req.body.size());
    rec.body_md5 = Md5Hex(req.body);
    {
      base::MutexLock lock(mu_);
      rec.body = req.body.substr(0, keep_limit_);
    }
    Serve(req, res, std::move(rec));
  };
  // POST and PUT bodies come in chunks: each feeds the digest and size, and is appended only until
  // body reaches keep. Example: keep 10 with chunks of 6 and 8 bytes stores 6 then 4, while
  // body_size is 14. The limit is read once, so a concurrent change affects later requests only.
  auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    Recorded rec = Record(req);
    std::size_t keep;
    {
      base::MutexLock lock(mu_);
      keep = keep_limit_;
    }
    Md5 md5;
    reader([&](const char* data, std::size_t n) {
      md5.Add(data, n);
      rec.body_size += static_cast<long long>(n);
      if (rec.body.size() < keep) rec.body.append(data, std::min(n, keep - rec.body.size()));
      return true;
    });
    rec.body_md5 = md5.Hex();
    Serve(req, res, std::move(rec));
  };
  http_->Get(any, plain);
  http_->Post(any, with_body);
  http_->Put(any, with_body);
  http_->Delete(any, plain);

  // Port 0 asks for any free port; a fixed port that cannot be bound gives -1, and either failure
  // throws.
  port_ = options_.port == 0
              ? http_->bind_to_any_port(options_.host)
              : (http_->bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (port_ <= 0) throw std::runtime_error("fake Kestrum: cannot bind " + options_.host);
  listener_ = std::thread([this] { http_->listen_after_bind(); });
  // Stop() before the listener runs would leave it running; wait until it does.
  while (!http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeKestrum::~FakeKestrum() { Stop(); }

std::unique_ptr<FakeKestrum> FakeKestrum::Plain() {
  return std::make_unique<FakeKestrum>(FakeOptions{});
}

std::unique_ptr<FakeKestrum> FakeKestrum::Tls(const TestCerts& certs) {
  FakeOptions o;
  o.tls = true;
  o.cert_file = certs.server_cert;
  o.key_file = certs.server_key;
  o.client_ca_file = certs.ca_pem;
  return std::make_unique<FakeKestrum>(o);
}

// A given host replaces only the host part; scheme and bound port stay the same.
std::string FakeKestrum::URL(const std::string& host) const {
  return std::string(options_.tls ? "https://" : "http://") +
         (host.empty() ? options_.host : host) + ":" + std::to_string(port_);
}

// Replacing an entry discards any handler it had, so an entry never holds both kinds; the next
// lookup sees the change.
void FakeKestrum::SetAnswer(const std::string& method, const std::string& path, Answer answer) {
  base::MutexLock lock(mu_);
  table_[{method, path}] = Entry{std::move(answer), nullptr};
}

// Replacing an entry resets its Answer to defaults; the handler alone decides the response.
void FakeKestrum::SetHandler(const std::string& method, const std::string& path, Handler handler) {
  base::MutexLock lock(mu_);
  table_[{method, path}] = Entry{{}, std::move(handler)};
}

void FakeKestrum::SetStatus(int status, std::string body, std::chrono::milliseconds delay) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.delay = delay;
  SetAnswer("GET", "/dorvik/status", std::move(a));
}

// answer is copied for GET and moved for POST, so both entries get the same values.
void FakeKestrum::SetApiAnswer(Answer answer) {
  SetAnswer("GET", "/api/*", answer);
  SetAnswer("POST", "/api/*", std::move(answer));
}

void FakeKestrum::SetObserver(std::function<void(const Recorded&)> observer) {
  base::MutexLock lock(mu_);
  observer_ = std::move(observer);
}

std::vector<Recorded> FakeKestrum::Requests() const {
  base::MutexLock lock(mu_);
  return requests_;
}

// Filters a snapshot copied under the lock, so later requests do not change the result.
std::vector<Recorded> FakeKestrum::RequestsTo(const std::string& path) const {
  std::vector<Recorded> out;
  for (auto& r : Requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

std::size_t FakeKestrum::CountTo(const std::string& path) const { return RequestsTo(path).size(); }

// Serve notifies cv_ after each record; false means the deadline elapsed first, and ClearRequests
// resets the count compared here.
bool FakeKestrum::WaitForRequests(std::size_t n, std::chrono::milliseconds deadline) const {
  base::MutexLock lock(mu_);
  return lock.WaitFor(cv_, deadline, [&]() REQUIRES(mu_) { return requests_.size() >= n; });
}

void FakeKestrum::ClearRequests() {
  base::MutexLock lock(mu_);
  requests_.clear();
}

void FakeKestrum::set_body_keep_limit(std::size_t bytes) {
  base::MutexLock lock(mu_);
  keep_limit_ = bytes;
}

// True when the full delay elapsed, false as soon as Stop has set stopping_.
bool FakeKestrum::WaitDelay(std::chrono::milliseconds d) {
  base::MutexLock lock(mu_);
  return !lock.WaitFor(cv_, d, [this]() REQUIRES(mu_) { return stopping_; });
}

void FakeKestrum::Serve(const httplib::Request& req, httplib::Response& res, Recorded rec) {
  Entry entry;
  bool found = false;
  std::function<void(const Recorded&)> observer;
  {
    base::MutexLock lock(mu_);
    requests_.push_back(rec);
    observer = observer_;
    auto exact = table_.find({rec.method, rec.path});
    if (exact != table_.end()) {
      entry = exact->second;
      found = true;
    } else {
      std::size_t best = 0;
      for (const auto& [key, e] : table_) {
        const auto& [method, pattern] = key;
        if (method != rec.method || pattern.empty() || pattern.back() != '*') continue;
        std::string prefix = pattern.substr(0, pattern.size() - 1);
        if (rec.path.starts_with(prefix) && prefix.size() + 1 > best) {
          best = prefix.size() + 1;
          entry = e;
          found = true;
        }
      }
    }
  }
  cv_.notify_all();
  if (observer) observer(rec);
  if (!found) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return;
  }
  if (entry.handler) {
    entry.handler(req, rec, res);
    return;
  }
  const Answer& a = entry.answer;
  // A stopping server answers 503 with no body instead of waiting out the delay.
  if (a.delay.count() > 0 && !WaitDelay(a.delay)) {
    res.status = 503;
    return;
  }
  res.status = a.status;
  for (const auto& [k, v] : a.headers) res.set_header(k, v);
  res.set_content(a.body, a.content_type);
}

// Only the first call proceeds, so the destructor after an explicit Stop does nothing. The flag is
// set before the notify so every WaitDelay sees it; then the server stops listening and the
// listener is joined.
void FakeKestrum::Stop() {
  {
    base::MutexLock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  http_->stop();
  if (listener_.joinable()) listener_.join();
}

}  // namespace fakes
