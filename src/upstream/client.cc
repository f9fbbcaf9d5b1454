/*
 * Builds HTTP clients for upstream servers and runs single requests through libcurl. setupClient
 * makes a plain client for an "http:" address. Otherwise it makes a TLS client whose PKCS#12
 * client certificate must pass CheckPkcs12; cloud hosts get the system roots, and other hosts get
 * the SelfCa file's certificates. Client::Configure copies that state onto each curl handle. Do
 * makes a fresh handle per request, configures it, sets headers, method, auth, limits and
 * callbacks, and runs it synchronously. The callbacks share a Transfer record that links the
 * Request to the Response being filled, hands the head to on_head once, and records aborts for Do
 * to report.
 */
#include "upstream/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "upstream/cloud.h"
#include "upstream/endpoints.h"

namespace upstream {

// Client copies share this state through a shared_ptr. The destructor overwrites the certificate
// bytes and the password with OPENSSL_cleanse when the last holder releases it.
struct Client::Tls {
  std::string p12;       // the certificate file as read
  std::string password;  // its password
  bool system_roots = false;
  std::string roots_pem;  // the SelfCa certificates, re-encoded; empty trusts nobody

  ~Tls() {
    OPENSSL_cleanse(p12.data(), p12.size());
    OPENSSL_cleanse(password.data(), password.size());
  }
};

namespace {

// OpenSSL 3 decodes PKCS#12 files of older exporters (RC2, 3DES) only with the "legacy"
// provider; loading it explicitly means "default" must be loaded explicitly too. libcurl
// shares the default library context, so its own decoding of the file sees both.
void InitOnce() {
  // call_once runs the setup exactly once even when several threads call it. setupClient,
  // Configure and Do each call it first.
  static std::once_flag once;
  std::call_once(once, [] {
    // Kept for the life of the process (held in statics, so leak checkers see them held).
    static OSSL_PROVIDER* default_provider = OSSL_PROVIDER_load(nullptr, "default");
    static OSSL_PROVIDER* legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
    (void)default_provider;
    (void)legacy_provider;
    // A failed provider load can leave entries in the error queue. Clearing them keeps later
    // OpenSslReason calls from reporting them.
    ERR_clear_error();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// The reason of the newest OpenSSL error (or `fallback`), clearing the queue.
std::string OpenSslReason(const char* fallback) {
  // Drains the whole queue and keeps the last, newest code. An empty queue, or a code without a
  // text, gives the fallback.
  unsigned long last = 0;
  while (unsigned long e = ERR_get_error()) last = e;
  const char* reason = last ? ERR_reason_error_string(last) : nullptr;
  return reason ? reason : fallback;
}

// Turns an OpenSSL free function into a stateless deleter, so each unique_ptr stays the size of a
// pointer.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Pkcs12Ptr = std::unique_ptr<PKCS12, Freer<PKCS12, PKCS12_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

// pop_free releases the stack and every element in it.
void FreeBags(STACK_OF(PKCS12_SAFEBAG) * bags) {
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
}
void FreeSafes(STACK_OF(PKCS7) * safes) { sk_PKCS7_pop_free(safes, PKCS7_free); }
void FreeCerts(STACK_OF(X509) * certs) { sk_X509_pop_free(certs, X509_free); }

// Checks that `bytes` is a PKCS#12 file that opens with `password` and holds exactly two
// safe bags: one private key and the one certificate that belongs to it.
base::Error CheckPkcs12(std::string_view bytes, const std::string& password) {
  // Stale errors are cleared so a decode failure reports a reason from this call.
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, long(bytes.size())));
  if (!p12) return base::Error("pkcs12: " + OpenSslReason("not a PKCS#12 file"));

  // An empty password may have been applied as "no password" or as "".
  const char* pass = password.c_str();
  int passlen = int(password.size());
  // If the MAC verifies with a null password, pass becomes null and is used that way for the
  // encrypted safes and for PKCS12_parse. A non-empty password, or an empty one that fails as
  // null, must verify as given. A file without a MAC skips this check and keeps the password as
  // given.
  if (PKCS12_mac_present(p12.get())) {
    if (password.empty() && PKCS12_verify_mac(p12.get(), nullptr, 0)) {
      pass = nullptr;
    } else if (!PKCS12_verify_mac(p12.get(), pass, passlen)) {
      ERR_clear_error();
      return base::Error("pkcs12: decryption password incorrect");
    }
  }

  std::unique_ptr<STACK_OF(PKCS7), decltype(&FreeSafes)> safes(PKCS12_unpack_authsafes(p12.get()),
                                                               FreeSafes);
  if (!safes) return base::Error("pkcs12: " + OpenSslReason("malformed authenticated safe"));
  // Bags are counted across all safes. Only one key bag (plain or shrouded) plus one certificate
  // bag passes. For example, a key, a client certificate and one CA certificate give bags_total 3
  // and certs 2, which is refused.
  int keys = 0, certs = 0, bags_total = 0;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
    STACK_OF(PKCS12_SAFEBAG)* raw = nullptr;
    // A safe of any other PKCS#7 type leaves raw null and ends the check with "cannot open a
    // safe".
    if (PKCS7_type_is_data(p7)) {
      raw = PKCS12_unpack_p7data(p7);
    } else if (PKCS7_type_is_encrypted(p7)) {
      raw = PKCS12_unpack_p7encdata(p7, pass, pass ? passlen : 0);
    }
    std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), decltype(&FreeBags)> bags(raw, FreeBags);
    if (!bags) return base::Error("pkcs12: " + OpenSslReason("cannot open a safe"));
    for (int k = 0; k < sk_PKCS12_SAFEBAG_num(bags.get()); ++k) {
      int nid = PKCS12_SAFEBAG_get_nid(sk_PKCS12_SAFEBAG_value(bags.get(), k));
      ++bags_total;
      if (nid == NID_keyBag || nid == NID_pkcs8ShroudedKeyBag) ++keys;
      if (nid == NID_certBag) ++certs;
    }
  }
  if (bags_total != 2 || keys != 1 || certs != 1) {
    return base::Error("pkcs12: expected exactly two safe bags in the PFX PDU");
  }

  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  // The reason is read before the frees so it describes this parse. The outputs are freed at once
  // because only whether both a key and a certificate came back is kept.
  int ok = PKCS12_parse(p12.get(), pass, &key, &cert, &chain);
  std::string reason = ok ? "" : OpenSslReason("cannot decode");
  bool matched = key && cert;
  EVP_PKEY_free(key);
  X509_free(cert);
  FreeCerts(chain);
  if (!ok) return base::Error("pkcs12: " + reason);
  if (!matched) return base::Error("pkcs12: the certificate does not belong to the private key");
  return {};
}

// The PEM certificates of a file, re-encoded; blocks of other kinds (and certificates
// that do not decode) are skipped.
std::string CertificatesOf(std::string_view pem) {
  // The loop stops at the end of input or at the first block that fails to parse, so anything
  // after a broken block is dropped.
  BioPtr in(BIO_new_mem_buf(pem.data(), int(pem.size())));
  BioPtr out(BIO_new(BIO_s_mem()));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (!PEM_read_bio(in.get(), &name, &header, &data, &len)) break;
    // Blocks with PEM headers are skipped. Only plain CERTIFICATE blocks that decode as X509 are
    // written again.
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char* p = data;
      if (X509* x = d2i_X509(nullptr, &p, len)) {
        PEM_write_bio_X509(out.get(), x);
        X509_free(x);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Reading past the last block leaves an error in the queue; it is cleared so later reasons are
  // not taken from it.
  ERR_clear_error();
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(out.get(), &mem);
  // An input with no usable certificate gives an empty string, which Configure passes on as an
  // empty set of roots.
  return mem ? std::string(mem->data, mem->length) : std::string();
}

bool IsLoopbackHost(const std::string& url) {
  auto [parts, err] = ParseAddress(url);
  if (err) return false;
  std::string host = parts.hostport;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(1, host.find(']') - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    host.resize(colon);
  }
  for (char& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// A null path counts as missing. stat follows symbolic links.
bool Exists(const char* path) {
  struct stat st {};
  return path && ::stat(path, &st) == 0;
}

// The system's trusted roots as OpenSSL finds them.
std::pair<std::string, std::string> SystemRoots() {
  // Uses the environment variables OpenSSL itself consults, falling back to its built-in paths. A
  // path that does not exist comes back empty, and Configure then sets that option to null.
  const char* file = std::getenv(X509_get_default_cert_file_env());
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  std::string f = file && *file ? file : X509_get_default_cert_file();
  std::string d = dir && *dir ? dir : X509_get_default_cert_dir();
  return {Exists(f.c_str()) ? f : "", Exists(d.c_str()) ? d : ""};
}

// Formats the method for error texts, with the first letter in upper case and the rest in lower
// case; for example, "POST" gives "Post".
std::string MethodWord(const std::string& method) {
  std::string w;
  for (std::size_t i = 0; i < method.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(method[i]);
    w += char(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return w;
}

struct Transfer {
  const Request* request = nullptr;
  Response* response = nullptr;
  // Ensures on_head runs at most once per transfer, whether the first body chunk or the end of Do
  // triggers it.
  bool head_given = false;
  // Set by any callback that stopped the transfer, so Do reports "request aborted" instead of
  // libcurl's error code.
  bool aborted = false;

  bool GiveHead() {
    head_given = true;
    if (request->on_head && !request->on_head(*response)) aborted = true;
    return !aborted;
  }
};

// libcurl calls this once per header line, including the status line and the blank line that ends
// the head. Returning the full size every time means header parsing never stops the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a redirect or an interim answer): its head replaces the old.
    t->response->headers.clear();
    // The status is the three characters after the first space, so "HTTP/1.1 404 Not Found" gives
    // 404. A status line without a space gives 0.
    auto blank = line.find(' ');
    t->response->status =
        blank == std::string_view::npos
            ? 0
            : std::strtol(std::string(line.substr(blank + 1, 3)).c_str(), nullptr, 10);
    return size * count;
  }
  // Lines without a colon, such as the blank end of the head, add nothing. A value keeps any
  // trailing spaces; only CR and LF were removed.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    t->response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

// Bodies kept in memory are sized from Content-Length up to this, so a large answer is not
// copied over and over while it grows.
constexpr unsigned long long kReserveLimit = 256ull << 20;

// The head is handed over at the first body chunk, after every header line has arrived. Returning
// 0 makes libcurl stop the transfer, and Do turns that into "request aborted" because aborted is
// set.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->head_given) {
    if (!t->GiveHead()) return 0;
    if (!t->request->write) {
      unsigned long long length =
          std::strtoull(t->response->Header("Content-Length").c_str(), nullptr, 10);
      // A Content-Length that is missing, unparseable, 0 or above kReserveLimit reserves nothing.
      // For example, 1048576 reserves 1 MiB once.
      if (length > 0 && length <= kReserveLimit) t->response->body.reserve(length);
    }
  }
  std::string_view bytes(data, size * count);
  // With a write callback the bytes go to it and the in-memory body stays empty.
  if (t->request->write) {
    if (!t->request->write(bytes)) {
      t->aborted = true;
      return 0;
    }
  } else {
    t->response->body.append(bytes);
  }
  return bytes.size();
}

// A negative count from the reader aborts the upload, and 0 tells libcurl that the body has ended.
size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long long got = t->request->read(buffer, size * count);
  if (got < 0) {
    t->aborted = true;
    return CURL_READFUNC_ABORT;
  }
  return size_t(got);
}

// Header names are compared case-insensitively, as HTTP defines them.
bool HasHeader(const Request& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return true;
  }
  return false;
}

}  // namespace

// Cloud targets use a fixed user name with the API key as the password. Every other target uses
// the configured user and password.
Account AccessUserPass(const store::Settings& settings, const std::string& target) {
  if (InCloud(target)) return {"dorvik", settings.Apikey};
  return {settings.User, settings.Pass};
}

base::Result<Client> setupClient(const std::string& host, const store::Settings& settings) {
  InitOnce();
  if (host.empty()) {
    base::Log("host is empty:", host);
    return {{}, base::Error("host is empty")};
  }
  Client client;
  // Only the exact lower-case prefix "http:" gives a plain client. Anything else, including
  // "HTTP:" or an address without a scheme, is set up for TLS.
  if (host.starts_with("http:")) {
    client.kind_ = Client::Kind::kPlain;
    return {client, {}};
  }
  auto tls = std::make_shared<Client::Tls>();
  const std::string* cert_path = &settings.Cert;
  const std::string* cert_pass = &settings.Certpass;
  // Non-cloud hosts trust only the certificates in the SelfCa file and present the SelfCert
  // certificate. Cloud hosts use the system roots and the Cert certificate.
  if (!InCloud(host)) {
    auto [ca, err] = base::ReadFile(settings.SelfCa);
    if (err) {
      base::Log("ioutil.ReadFile ca:", err);
      return {{}, err};
    }
    tls->roots_pem = CertificatesOf(ca);
    cert_path = &settings.SelfCert;
    cert_pass = &settings.SelfCertpass;
  } else {
    tls->system_roots = true;
  }
  auto [p12, err] = base::ReadFile(*cert_path);
  if (err) {
    base::Log("os.ReadFile:", err);
    return {{}, err};
  }
  tls->p12 = std::move(p12);
  tls->password = *cert_pass;
  // The certificate file and password are checked at setup, so a bad pair fails with a pkcs12
  // reason before any request is made.
  if (base::Error bad = CheckPkcs12(tls->p12, tls->password)) {
    base::Log("pkcs12.Decode:", bad);
    return {{}, bad};
  }
  client.kind_ = Client::Kind::kTls;
  client.tls_ = std::move(tls);
  return {client, {}};
}

// Called on each fresh handle before the request's own options are set. A client of kind kNone, or
// a null handle, is refused.
base::Error Client::Configure(CURL* handle, const std::string& url) const {
  if (kind_ == Kind::kNone || !handle) return base::Error("no client");
  InitOnce();
  const std::string wire = WireURL(url);
  CURLcode rc = CURLE_OK;
  // Only the first failing option is kept, so the error names the first setting libcurl rejected
  // and later options are not tried.
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, option, value);
  };
  set(CURLOPT_URL, wire.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  if (kind_ == Kind::kPlain) {
    // "" turns proxies off, the environment's included; otherwise libcurl reads it.
    if (IsLoopbackHost(url)) set(CURLOPT_PROXY, "");
  } else {
    set(CURLOPT_PROXY, "");
    // CURL_BLOB_COPY makes libcurl copy the bytes, so the handle does not depend on the blob's
    // storage after this call.
    curl_blob cert{const_cast<char*>(tls_->p12.data()), tls_->p12.size(), CURL_BLOB_COPY};
    set(CURLOPT_SSLCERT_BLOB, &cert);
    set(CURLOPT_SSLCERTTYPE, "P12");
    set(CURLOPT_KEYPASSWD, tls_->password.c_str());
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // A system root file or folder that does not exist is passed as null, leaving only the other
    // one.
    if (tls_->system_roots) {
      auto [file, dir] = SystemRoots();
      set(CURLOPT_CAINFO, file.empty() ? nullptr : file.c_str());
      set(CURLOPT_CAPATH, dir.empty() ? nullptr : dir.c_str());
    } else {
      // Only these roots: libcurl's built-in bundle and folder are switched off.
      set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
      set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
      curl_blob roots{const_cast<char*>(tls_->roots_pem.data()), tls_->roots_pem.size(),
                      CURL_BLOB_COPY};
      set(CURLOPT_CAINFO_BLOB, &roots);
    }
  }
  if (rc != CURLE_OK) return base::Error(curl_easy_strerror(rc));
  return {};
}

// Returns the first matching header's value, or an empty string when no header matches, so a
// missing header and an empty one look the same.
std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

// Spaces and bytes above 0x7e become percent escapes. Every other byte, including existing escapes
// and control bytes, passes through unchanged; NewRequest refuses control bytes earlier.
std::string WireURL(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (char ch : url) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ' || c > 0x7e) {
      base::AppendPercentByte(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

// The request comes back filled in even with an error. An empty method, or one with whitespace, is
// refused, as is a URL with a byte below 0x20 or DEL; that error shows the URL without its query.
base::Result<Request> NewRequest(const std::string& method, const std::string& url) {
  Request r;
  r.method = method;
  r.url = url;
  if (method.empty() || method.find_first_of(" \t\r\n") != std::string::npos) {
    return {r, base::Error("net/http: invalid method \"" + method + "\"")};
  }
  for (char ch : url) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      return {r, base::Error("parse \"" + WithoutQuery(url) +
                             "\": net/url: invalid control character in URL")};
    }
  }
  return {r, {}};
}

// Credentials are attached only when the server address parses. They are chosen by the server's
// host:port, not by the request URL.
base::Result<Request> NewServerRequest(const std::string& method, const std::string& url,
                                       const std::string& server, const store::Settings& settings) {
  auto made = NewRequest(method, url);
  if (made.err) return made;
  if (auto [parts, err] = ParseAddress(server); !err) {
    made.value.auth = AccessUserPass(settings, parts.hostport);
  }
  return made;
}

base::Result<Response> Do(const Client& client, const Request& request) {
  InitOnce();
  Response response;
  auto fail = [&](const std::string& why) -> base::Result<Response> {
    return {std::move(response), base::Error(MethodWord(request.method) + " \"" +
                                             WithoutQuery(request.url) + "\": " + why)};
  };
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return fail("cannot make a transfer handle");
  CURL* h = handle.get();
  if (base::Error err = client.Configure(h, request.url)) return fail(err.text());

  // transfer lives in this frame, which outlives curl_easy_perform, so the callbacks' pointers
  // stay valid.
  Transfer transfer{&request, &response};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  auto add_header = [&](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  for (const auto& [name, value] : request.headers) {
    std::string line = name;
    add_header(line.append(": ").append(value));
  }
  // An empty "Expect:" keeps libcurl from sending "Expect: 100-continue" and waiting for an
  // interim answer. A caller's own Expect header is left as it is.
  if (!HasHeader(request, "Expect")) add_header("Expect:");

  char errbuf[CURL_ERROR_SIZE] = {};
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    set(CURLOPT_POST, 1L);
    // Without this libcurl would label the body as a form.
    if (!HasHeader(request, "Content-Type")) add_header("Content-Type:");
    if (request.read) {
      set(CURLOPT_READFUNCTION, OnRead);
      set(CURLOPT_READDATA, &transfer);
      // A known size is sent as Content-Length. Otherwise the body is sent chunked, unless the
      // caller already set Transfer-Encoding.
      if (request.read_size >= 0) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.read_size));
      } else if (!HasHeader(request, "Transfer-Encoding")) {
        add_header("Transfer-Encoding: chunked");
      }
    } else {
      set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
      set(CURLOPT_POSTFIELDS, request.body.c_str());
    }
  } else {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  set(CURLOPT_HTTPHEADER, headers.get());
  if (request.auth) {
    set(CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
    set(CURLOPT_USERNAME, request.auth->user.c_str());
    set(CURLOPT_PASSWORD, request.auth->pass.c_str());
  }
  // A limit of zero or less adds no limit here, leaving libcurl's default.
  if (request.limits.total.count() > 0) set(CURLOPT_TIMEOUT_MS, long(request.limits.total.count()));
  if (request.limits.connect.count() > 0) {
    set(CURLOPT_CONNECTTIMEOUT_MS, long(request.limits.connect.count()));
  }
  if (request.limits.low_speed_time.count() > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, long(std::max(1L, request.limits.low_speed_bytes)));
    set(CURLOPT_LOW_SPEED_TIME, long(request.limits.low_speed_time.count()));
  }
  // Redirects are followed only on request, at most 10 of them.
  if (request.follow_redirects) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
  }
  set(CURLOPT_HEADERFUNCTION, OnHeader);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, OnBody);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_ERRORBUFFER, errbuf);
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));

  rc = curl_easy_perform(h);
  // aborted is checked before rc, because a callback's abort also makes libcurl return an error
  // code.
  if (transfer.aborted) return fail("request aborted");
  if (rc != CURLE_OK) return fail(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  long code = 0;
  // The final status that libcurl reports replaces the one OnHeader parsed.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  response.status = code;
  // An answer without a body never reached OnBody, so the head is handed to on_head here. A
  // refusal then still fails the request.
  if (!transfer.head_given && !transfer.GiveHead()) return fail("request aborted");
  return {std::move(response), {}};
}

}  // namespace upstream
