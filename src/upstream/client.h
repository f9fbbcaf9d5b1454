// HTTP clients for the remote servers, their accounts, and the requests sent with them.
//
// Contract
// - setupClient(host, settings) decides by the text of `host`:
//     * "http:..." (exactly these five lower-case characters first): a plain client. The
//       environment's proxy settings apply, except for loopback hosts (localhost, *.localhost,
//       127.0.0.0/8, [::1]), which are always reached directly.
//     * anything else: a TLS client that connects directly (never through a proxy), speaks
//       HTTP/1.1, presents the one certificate of a PKCS#12 file (exactly one key and one
//       certificate; chains are refused) and verifies the server's certificate and name.
//       Outside the cloud (upstream/cloud.h) the file is SelfCert/SelfCertpass and the only
//       trusted roots are the PEM certificates in SelfCa (none in the file: nobody is
//       trusted). In the cloud the file is Cert/Certpass and the system's roots apply, found
//       as OpenSSL finds them: SSL_CERT_FILE / SSL_CERT_DIR when set, else the defaults.
//   Every failure is written to the process log as one line ("host is empty:",
//   "ioutil.ReadFile ca:", "os.ReadFile:", "pkcs12.Decode:" and the error) and returned.
//   Files are read afresh on every call; nothing is cached or shared between clients.
// - A Client is an immutable value: copying is cheap and any number of threads may use
//   one at the same time. It holds the certificate file and its password in memory (wiped
//   when the last copy goes) and never writes them anywhere.
// - Client::Configure prepares a libcurl easy handle for one request: address, allowed
//   protocols (http, https), proxy choice, HTTP/1.1, TLS material and roots, no signals.
//   The caller owns the handle and adds method, headers, body, callbacks and time limits.
//   Do() below does all of that for the common cases; use Configure directly only for
//   something Do cannot express.
// - Do() performs one request on a fresh easy handle: a body string or a streamed body
//   (read callback, chunked unless the size is known), the answer into Response::body or
//   streamed (write callback), basic authentication, extra headers and time limits. No
//   overall time limit unless Limits::total is set; a connect limit (connect and TLS
//   handshake) always applies. Redirects are followed (at most 10); the account is sent
//   to the first host only. Transport errors read 'Get "<address without query>": <why>',
//   so keys carried in queries never reach an error text or a log line.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "store/settings.h"

typedef void CURL;

namespace upstream {

// A basic-authentication account. Either part may be empty; it is sent unchanged.
struct Account {
  std::string user;
  std::string pass;
  bool operator==(const Account&) const = default;
};

// The account for an address (or host, or whole request address): user "dorvik" with
// Apikey when the text contains the cloud domain anywhere, else User with Pass.
Account AccessUserPass(const store::Settings& settings, const std::string& target);

inline constexpr std::chrono::seconds kConnectTimeout{30};

// Time limits of one request. 0 / disabled where noted.
struct Limits {
  std::chrono::milliseconds total{0};  // the whole request, answer included; 0: none
  std::chrono::milliseconds connect{kConnectTimeout};  // connect and TLS handshake
  long low_speed_bytes = 0;                // abort when below this many bytes per second
  std::chrono::seconds low_speed_time{0};  // ... for this long; 0: off
};

// For requests that have no overall limit (serial push, API relay): the connect limit and
// an abort once nothing has moved for five minutes, so no request can hang for ever.
inline Limits WithoutOverallLimit() {
  Limits l;
  l.low_speed_bytes = 1;
  l.low_speed_time = std::chrono::minutes(5);
  return l;
}

// For the dump, backup, restore and update requests, which may carry (or make the server
// load) several gigabytes: no overall limit, so any size finishes on a working line; the
// 30-second connect limit; and an abort once fewer than 1 KiB per second moved over ten
// minutes. Ten minutes also covers a server that prepares a dump, or loads one, before it
// answers; a clinic line moves far more than 1 KiB/s, so only a server that stopped
// answering reaches the abort.
inline Limits ForLargeTransfer() {
  Limits l;
  l.low_speed_bytes = 1024;
  l.low_speed_time = std::chrono::minutes(10);
  return l;
}

class Client {
 public:
  Client() = default;  // not usable: Configure fails

  bool tls() const { return kind_ == Kind::kTls; }
  bool plain() const { return kind_ == Kind::kPlain; }

  // Prepares `handle` for one request to `url` (see the contract above). Fails when the
  // client is default-constructed or libcurl refuses an option.
  base::Error Configure(CURL* handle, const std::string& url) const;

  struct Tls;  // certificate, password and roots (client.cc)

 private:
  friend base::Result<Client> setupClient(const std::string& host, const store::Settings& settings);
  enum class Kind { kNone, kPlain, kTls };
  Kind kind_ = Kind::kNone;
  std::shared_ptr<const Tls> tls_;
};

// Makes a client for the server at `host` (see the contract above).
base::Result<Client> setupClient(const std::string& host, const store::Settings& settings);

// The answer to a request. Headers are those of the final answer, in order, names as sent.
struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty when the request streamed it to Request::write
  // The first header of that name, ignoring case; "" when absent.
  std::string Header(std::string_view name) const;
};

struct Request {
  std::string method = "GET";  // "GET", "POST" or another token
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  std::optional<Account> auth;                               // basic authentication
  // POST body. When `read` is set it is used instead: it fills up to `size` bytes of
  // `buffer` and returns their count, 0 at the end, or a negative value to abort. The
  // body then goes chunked (Transfer-Encoding: chunked) unless read_size >= 0.
  std::string body;
  std::function<long long(char* buffer, std::size_t size)> read;
  long long read_size = -1;
  // Called once, before the first body byte reaches `write` (or at the end when the
  // answer has no body), with status and headers of the final answer. false aborts.
  std::function<bool(const Response& head)> on_head;
  // When set, body bytes go here instead of Response::body. false aborts.
  std::function<bool(std::string_view bytes)> write;
  Limits limits;
  bool follow_redirects = true;
};

// A request for `method` and `url`. Fails as making a request fails: an empty method or a
// method with blanks, or an address holding control characters.
base::Result<Request> NewRequest(const std::string& method, const std::string& url);

// A request for `method` and `url` to the configured server address `server`, carrying that
// server's account: AccessUserPass of its host and port, so text in its path, query or user
// information never picks the account. A `server` that does not parse gets no account (its
// requests cannot reach it either). Fails as NewRequest fails.
base::Result<Request> NewServerRequest(const std::string& method, const std::string& url,
                                       const std::string& server, const store::Settings& settings);

// Sends the request with the client and gives the answer, whatever its status. An error
// means no complete answer: transport failure, a time limit, or an abort by a callback.
base::Result<Response> Do(const Client& client, const Request& request);

// The address as sent on the wire: blanks and bytes above 0x7e percent-encoded.
std::string WireURL(std::string_view url);

}  // namespace upstream
