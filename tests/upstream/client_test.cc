/*
 * Tests the upstream client against FakeKestrum servers. setupClient picks a plain, a self-hosted
 * TLS or a cloud client from the address and settings, and on failure it logs one labelled line.
 * NewRequest, NewServerRequest and AccessUserPass build requests and pick accounts, and Do sends
 * them with time limits, string or streamed bodies, proxies and redirects. The fixture points
 * SSL_CERT_FILE and SSL_CERT_DIR at the test authority and captures the process log. Tests check
 * what the fake received, what the caller got back, and that keys in queries stay out of error
 * texts.
 */
#include "upstream/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>

#include "kestrum/fake_kestrum.h"
#include "kestrum/scoped_env.h"
#include "kestrum/test_certs.h"
#include "kestrum/three_servers.h"
#include "support/testing.h"

namespace {

using namespace std::chrono_literals;
using fakes::FakeKestrum;
using fakes::ScopedEnv;
using fakes::TestCerts;
using testing_support::LogCapture;

class ClientTest : public ::testing::Test {
 protected:
  // One set of certificates shared by all tests, held by reference.
  const TestCerts& certs = fakes::SharedTestCerts();
  // The cloud's "system roots" are the test authority.
  ScopedEnv cert_file{"SSL_CERT_FILE", certs.ca_pem};
  // As members, both variables are set before the test body makes any client.
  ScopedEnv cert_dir{"SSL_CERT_DIR", certs.dir};
  LogCapture log;

  // A fresh copy on each call, so a case can change one field without touching the others.
  store::Settings Settings() const { return fakes::CredentialSettings(certs); }

  // A failed NewRequest only records a failure, and Do still runs with the request returned.
  // Leaving auth empty sends no Authorization header, as EmptyAccountsAreSentUnchanged shows.
  static base::Result<upstream::Response> Get(const upstream::Client& c, const std::string& url,
                                              std::optional<upstream::Account> auth = {}) {
    auto [req, err] = upstream::NewRequest("GET", url);
    EXPECT_FALSE(err) << err.text();
    req.auth = std::move(auth);
    return upstream::Do(c, req);
  }
};

TEST_F(ClientTest, PlainAddressesNeedNoCertificateSettings) {
  auto fake = FakeKestrum::Plain();
  fake->SetStatus(200, R"([{"kanricd":"1"}])");
  // setupClient succeeds here, so the plain path reads none of the certificate fields.
  store::Settings empty;  // no certificate, no authority: none of them may be read
  auto [client, err] = upstream::setupClient(fake->URL() + "/", empty);
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(client.plain());
  auto [res, derr] =
      Get(client, fake->URL() + "/dorvik/status?dorvikmode=normal", upstream::Account{"u", "p"});
  ASSERT_FALSE(derr) << derr.text();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"([{"kanricd":"1"}])");
  EXPECT_EQ(res.Header("content-type"), "application/json");
  auto got = fake->RequestsTo("/dorvik/status");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].query, "dorvikmode=normal");
  EXPECT_EQ(got[0].user, "u");
  EXPECT_EQ(got[0].pass, "p");
  // A successful plain request logs nothing.
  EXPECT_EQ(log.Lines().size(), 0u);
}

TEST_F(ClientTest, FailuresAreLoggedWithTheirLabel) {
  struct Case {
    std::string name, host;
    std::function<void(store::Settings&)> change;
    std::string line;   // the process-log line, exactly or as a prefix
    std::string error;  // part of the error text
  };
  const TestCerts& c = certs;
  // Each case takes the credential settings and breaks one thing. The host decides which setting
  // matters: an address containing kestrum.cloud uses Cert and Certpass, and any other TLS address
  // uses SelfCa and SelfCert.
  const std::vector<Case> cases = {
      {"empty host", "", [](store::Settings&) {}, "host is empty: ", "host is empty"},
      {"no authority file", "https://onprem.localhost", [](store::Settings& s) { s.SelfCa = ""; },
       "ioutil.ReadFile ca: open : no such file or directory", "open : no such file"},
      // Capital letters and short texts are not plain: they take the TLS path.
      {"capital scheme", "HTTP://127.0.0.1:8000", [](store::Settings& s) { s.SelfCa = "/nope"; },
       "ioutil.ReadFile ca: open /nope: no such file or directory", "/nope"},
      {"short text", "htt", [](store::Settings& s) { s.SelfCa = ""; }, "ioutil.ReadFile ca:", ""},
      {"missing certificate", "https://onprem.localhost",
       [](store::Settings& s) { s.SelfCert = "/missing.p12"; },
       "os.ReadFile: open /missing.p12: no such file or directory", "/missing.p12"},
      {"missing cloud certificate", "https://c.app.kestrum.cloud.localhost",
       [](store::Settings& s) { s.Cert = ""; }, "os.ReadFile: open : no such file", ""},
      {"garbage", "https://onprem.localhost",
       [&c](store::Settings& s) { s.SelfCert = c.garbage_p12; },
       "pkcs12.Decode: pkcs12: ", "pkcs12"},
      {"chain", "https://onprem.localhost", [&c](store::Settings& s) { s.SelfCert = c.chain_p12; },
       "pkcs12.Decode: pkcs12: expected exactly two safe bags in the PFX PDU", "two safe bags"},
      {"wrong password", "https://c.firstaid.kestrum.cloud.localhost",
       [](store::Settings& s) { s.Certpass = "wrong"; },
       "pkcs12.Decode: pkcs12: decryption password incorrect", "password incorrect"},
      {"authority as certificate", "https://onprem.localhost",
       [&c](store::Settings& s) { s.SelfCert = c.ca_pem; }, "pkcs12.Decode:", "pkcs12"},
  };
  // Every case builds its own settings and its own LogCapture, so the lines checked are only those
  // of this setupClient call.
  for (const auto& k : cases) {
    store::Settings s = Settings();
    k.change(s);
    LogCapture capture;
    auto [client, err] = upstream::setupClient(k.host, s);
    ASSERT_TRUE(err) << k.name;
    EXPECT_NE(err.text().find(k.error), std::string::npos) << k.name << ": " << err.text();
    auto lines = capture.Messages();
    // Each failure logs exactly one line. The line starts with the step's label, and the password
    // never appears in it.
    ASSERT_EQ(lines.size(), 1u) << k.name;
    EXPECT_TRUE(lines[0].starts_with(k.line)) << k.name << ": " << lines[0];
    EXPECT_EQ(lines[0].find(TestCerts::kPassword), std::string::npos);
    // A failed setup leaves a client that is neither TLS nor plain.
    EXPECT_FALSE(client.tls() || client.plain()) << k.name;
  }
}

TEST_F(ClientTest, CertificateFilesThatDecode) {
  // A password-protected, a legacy-encrypted and a passwordless certificate file must all decode;
  // the passwordless one is paired with an empty password.
  const std::pair<std::string, std::string> good[] = {
      {certs.self_p12, TestCerts::kPassword},
      {certs.legacy_p12, TestCerts::kPassword},  // RC2/3DES from an older exporter
      {certs.nopass_p12, ""},
  };
  for (const auto& [file, pass] : good) {
    store::Settings s = Settings();
    s.SelfCert = file;
    s.SelfCertpass = pass;
    // Port 1 has no server, yet setup succeeds, so setupClient does not connect.
    auto [client, err] = upstream::setupClient("https://localhost:1", s);
    EXPECT_FALSE(err) << file << ": " << err.text();
    EXPECT_TRUE(client.tls());
  }
}

TEST_F(ClientTest, TlsOutsideTheCloudTrustsOnlySelfCaAndPresentsSelfCert) {
  auto fake = FakeKestrum::Tls(certs);
  // The same self-hosted server is reached by IP, by name and by a subdomain of localhost, each
  // time presenting the self certificate.
  for (const char* host : {"127.0.0.1", "localhost", "onprem.localhost"}) {
    auto [client, err] = upstream::setupClient(fake->URL(host), Settings());
    ASSERT_FALSE(err) << err.text();
    auto [res, derr] = Get(client, fake->URL(host) + "/dorvik/status");
    ASSERT_FALSE(derr) << host << ": " << derr.text();
    EXPECT_EQ(res.status, 200);
  }
  auto got = fake->Requests();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) EXPECT_EQ(r.client_cn, "dorvik-self");

  // A legacy-encrypted certificate file is presented just as well.
  store::Settings legacy = Settings();
  legacy.SelfCert = certs.legacy_p12;
  auto [lclient, lerr] = upstream::setupClient(fake->URL(), legacy);
  ASSERT_FALSE(lerr);
  EXPECT_FALSE(Get(lclient, fake->URL() + "/dorvik/status").err);

  // An authority file without certificates, or the wrong authority, trusts nobody.
  for (const std::string& ca : {certs.no_cert_pem, certs.other_ca_pem}) {
    store::Settings s = Settings();
    s.SelfCa = ca;
    auto [client, err] = upstream::setupClient(fake->URL(), s);
    ASSERT_FALSE(err) << ca;
    auto [res, derr] = Get(client, fake->URL() + "/dorvik/status?apikey=SECRET-1");
    ASSERT_TRUE(derr) << ca;
    // The error quotes the address without its query, so the key in it stays out of the text.
    EXPECT_TRUE(derr.text().starts_with("Get \"" + fake->URL() + "/dorvik/status\": "))
        << derr.text();
    EXPECT_EQ(derr.text().find("SECRET-1"), std::string::npos);
  }
  // 3 requests from the first loop plus 1 with the legacy certificate make 4. The two refused
  // handshakes add none.
  EXPECT_EQ(fake->Requests().size(), 4u);
}

TEST_F(ClientTest, CloudAddressesUseCertAndTheSystemRoots) {
  auto fake = FakeKestrum::Tls(certs);
  store::Settings s = Settings();
  // The cloud path reads Cert and the system roots, never SelfCa, so this path need not exist.
  s.SelfCa = "/no/such/authority.pem";  // never read for the cloud
  const std::string url = fake->URL("clinic.app.kestrum.cloud.localhost");
  auto [client, err] = upstream::setupClient(url, s);
  ASSERT_FALSE(err) << err.text();
  // For a kestrum.cloud address the account is user "dorvik" with the cloud API key as password.
  auto [res, derr] = Get(client, url + "/dorvik/status", upstream::AccessUserPass(s, url));
  ASSERT_FALSE(derr) << derr.text();
  auto got = fake->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].client_cn, "dorvik-cloud");
  EXPECT_EQ(got[0].user, "dorvik");
  EXPECT_EQ(got[0].pass, "cloud-apikey");

  // Roots come from SSL_CERT_FILE/SSL_CERT_DIR: another authority there fails the check.
  ScopedEnv other_file("SSL_CERT_FILE", certs.other_ca_pem);
  auto [c2, e2] = upstream::setupClient(url, s);
  ASSERT_FALSE(e2);
  EXPECT_TRUE(Get(c2, url + "/dorvik/status").err);
}

TEST_F(ClientTest, AServerWithoutOurCertificateIsRefused) {
  // A client certificate the server's authority did not sign is refused by the server.
  auto fake = FakeKestrum::Tls(certs);
  // The bare client trusts the test authority but presents no client certificate, so the request
  // fails.
  httplib::SSLClient bare("127.0.0.1", fake->port());
  bare.set_ca_cert_path(certs.ca_pem.c_str());
  EXPECT_FALSE(bare.Get("/dorvik/status"));
}

TEST_F(ClientTest, AccessUserPassDecidesByText) {
  store::Settings s = Settings();
  // The text test matches kestrum.cloud anywhere, in the query or the path as well as the host,
  // and an empty address falls to the clinic account.
  const std::pair<const char*, upstream::Account> cases[] = {
      {"https://c.app.kestrum.cloud", {"dorvik", "cloud-apikey"}},
      {"https://onprem/api?x=kestrum.cloud", {"dorvik", "cloud-apikey"}},
      {"https://onprem/kestrum.cloud/x", {"dorvik", "cloud-apikey"}},
      {"https://onprem:8443", {"clinic-user", "clinic-pass"}},
      {"http://127.0.0.1:8000", {"clinic-user", "clinic-pass"}},
      {"", {"clinic-user", "clinic-pass"}},
  };
  for (const auto& [target, want] : cases)
    EXPECT_EQ(upstream::AccessUserPass(s, target), want) << target;
  s.Apikey = "";
  // With an empty Apikey the cloud account is still chosen, with an empty password.
  EXPECT_EQ(upstream::AccessUserPass(s, "kestrum.cloud"), (upstream::Account{"dorvik", ""}));
}

// A request to a configured server carries the account of that server's host and port, never
// one picked by text elsewhere in its address.
TEST_F(ClientTest, ServerRequestsCarryTheAccountOfTheServersHost) {
  const store::Settings s = Settings();
  const upstream::Account cloud{"dorvik", "cloud-apikey"}, clinic{"clinic-user", "clinic-pass"};
  const struct {
    const char* server;
    std::optional<upstream::Account> want;
  } cases[] = {
      {"https://c.app.kestrum.cloud", cloud},
      {"https://c.firstaid.kestrum.cloud.localhost:8443/base", cloud},
      {"https://onprem:8443", clinic},
      {"http://127.0.0.1:8000", clinic},
      {"https://onprem/kestrum.cloud/x", clinic},
      {"https://onprem/api?x=kestrum.cloud", clinic},
      {"https://kestrum.cloud@onprem/", clinic},
      {"https://bad host", std::nullopt},  // cannot be reached: no account to send
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto [request, err] = upstream::NewServerRequest("POST", "http://127.0.0.1/x", c.server, s);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, "http://127.0.0.1/x");
    EXPECT_EQ(request.auth, c.want);
  }
  // It fails as making the request fails.
  auto [bad, err] = upstream::NewServerRequest("GE T", "http://127.0.0.1/x", "http://h", s);
  EXPECT_EQ(err.text(), "net/http: invalid method \"GE T\"");
}

TEST_F(ClientTest, EmptyAccountsAreSentUnchanged) {
  auto fake = FakeKestrum::Plain();
  auto [client, err] = upstream::setupClient(fake->URL(), {});
  ASSERT_FALSE(err);
  ASSERT_FALSE(Get(client, fake->URL() + "/dorvik/status", upstream::Account{}).err);
  ASSERT_FALSE(Get(client, fake->URL() + "/dorvik/status").err);
  auto got = fake->Requests();
  ASSERT_EQ(got.size(), 2u);
  // An explicit empty Account still sends an Authorization header, while no account sends none.
  EXPECT_TRUE(got[0].has_auth);
  EXPECT_EQ(got[0].Header("Authorization"), "Basic Og==");
  EXPECT_FALSE(got[1].has_auth);
}

TEST_F(ClientTest, TimeLimitEndsASlowAnswerAndTheErrorHidesTheQuery) {
  auto fake = FakeKestrum::Plain();
  // The fake answers after 5 s while the request allows 300 ms in total. The 4 s bound leaves room
  // for a slow machine yet still shows the wait was cut short.
  fake->SetStatus(200, "[]", 5s);
  auto [client, err] = upstream::setupClient(fake->URL(), {});
  auto [req, rerr] = upstream::NewRequest("GET", fake->URL() + "/dorvik/status?apikey=SECRET-2");
  req.limits.total = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto [res, derr] = upstream::Do(client, req);
  ASSERT_TRUE(derr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_NE(derr.text().find("timed out"), std::string::npos) << derr.text();
  EXPECT_EQ(derr.text().find("SECRET-2"), std::string::npos);
  // The error quotes the address without its query, so SECRET-2 never appears.
  EXPECT_TRUE(derr.text().starts_with("Get \"" + fake->URL() + "/dorvik/status\": "));
}

TEST_F(ClientTest, BodiesGoAsStringsOrStreamsBothWays) {
  auto fake = FakeKestrum::Plain();
  fakes::Answer dump;
  dump.body = std::string(300000, 'd');
  dump.content_type = "application/octet-stream";
  dump.headers = {{"Content-Disposition", "attachment; filename=\"20240102030405.dump\""}};
  fake->SetAnswer("GET", "/dump_download", dump);
  fake->SetAnswer("POST", "/dorvik/upload", {});
  auto [client, err] = upstream::setupClient(fake->URL(), {});

  // A string body: no form content type is made up, the given one is kept.
  auto [post, perr] = upstream::NewRequest("POST", fake->URL() + "/dorvik/update_syskanri");
  post.body = "[]";
  ASSERT_FALSE(upstream::Do(client, post).err);
  post.headers = {{"Content-Type", "application/json"}};
  ASSERT_FALSE(upstream::Do(client, post).err);
  auto pushes = fake->RequestsTo("/dorvik/update_syskanri");
  ASSERT_EQ(pushes.size(), 2u);
  // The first push gives no Content-Type and none is sent; the second gives application/json,
  // which is kept.
  EXPECT_EQ(pushes[0].Header("Content-Type"), "");
  EXPECT_EQ(pushes[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(pushes[1].body, "[]");

  // A streamed upload goes chunked.
  std::string payload(1 << 20, '\0');
  // Varied bytes, so the digest comparison catches reordered or dropped chunks, not just a wrong
  // length.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 7 % 251);
  std::size_t sent = 0;
  auto [up, uerr] = upstream::NewRequest("POST", fake->URL() + "/dorvik/upload?backup_apikey=K");
  // Returns 0 once the whole payload has been handed out.
  up.read = [&](char* buf, std::size_t size) -> long long {
    std::size_t n = std::min(size, payload.size() - sent);
    std::memcpy(buf, payload.data() + sent, n);
    sent += n;
    return static_cast<long long>(n);
  };
  auto [ures, uerr2] = upstream::Do(client, up);
  ASSERT_FALSE(uerr2) << uerr2.text();
  auto uploads = fake->RequestsTo("/dorvik/upload");
  ASSERT_EQ(uploads.size(), 1u);
  // The upload is sent chunked, and the fake's size and MD5 of the received body must match the
  // payload.
  EXPECT_EQ(uploads[0].Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(uploads[0].body_size, static_cast<long long>(payload.size()));
  EXPECT_EQ(uploads[0].body_md5, fakes::Md5Hex(payload));

  // A streamed download: the head first, then the bytes.
  std::string head_disposition, received;
  auto [down, derr] = upstream::NewRequest("GET", fake->URL() + "/dump_download");
  // on_head runs before any byte reaches write, and returning true only for status 200 lets the
  // transfer go on. The check inside write shows the order.
  down.on_head = [&](const upstream::Response& head) {
    head_disposition = head.Header("content-disposition");
    return head.status == 200;
  };
  down.write = [&](std::string_view bytes) {
    EXPECT_FALSE(head_disposition.empty());
    received.append(bytes);
    return true;
  };
  auto [dres, derr2] = upstream::Do(client, down);
  ASSERT_FALSE(derr2);
  // With a write callback the body goes to the callback, and the response body stays empty.
  EXPECT_EQ(dres.body, "");
  EXPECT_EQ(received, dump.body);
  EXPECT_EQ(head_disposition, "attachment; filename=\"20240102030405.dump\"");

  // A callback that says no aborts the transfer.
  down.on_head = [](const upstream::Response&) { return false; };
  // The same request with an on_head that returns false ends with "request aborted".
  EXPECT_NE(upstream::Do(client, down).err.text().find("request aborted"), std::string::npos);
}

TEST_F(ClientTest, RequestsAreRefusedBeforeSending) {
  // A newline in the query, a DEL byte and an empty method are refused by NewRequest, while an
  // empty URL is accepted there and fails only in Do.
  EXPECT_TRUE(upstream::NewRequest("GET", "http://h/x?mode=a\nb").err);
  EXPECT_TRUE(upstream::NewRequest("GET", "http://h/\x7f").err);
  EXPECT_TRUE(upstream::NewRequest("", "http://h/").err);
  EXPECT_FALSE(upstream::NewRequest("GET", "").err);  // fails when sent
  // WireURL percent-encodes the space and the UTF-8 bytes of é, leaving the rest of the address as
  // it was.
  EXPECT_EQ(upstream::WireURL("http://h/x?a=b c&d=é"), "http://h/x?a=b%20c&d=%C3%A9");
  // Only http and https are spoken, whatever the address says.
  auto [client, err] = upstream::setupClient("https://localhost:1", Settings());
  ASSERT_FALSE(err);
  // Each of these fails in Do even on a working TLS client: a file or ftp scheme, an empty address
  // and a scheme with no host.
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/", "", "http://"}) {
    auto [res, derr] = Get(client, url);
    EXPECT_TRUE(derr) << url;
  }
}

TEST_F(ClientTest, PlainClientsUseTheEnvironmentProxyExceptForLoopback) {
  auto proxy = FakeKestrum::Plain();
  proxy->SetAnswer("GET", "http://*", {});
  auto direct = FakeKestrum::Plain();
  ScopedEnv http_proxy("http_proxy", proxy->URL());
  ScopedEnv no_proxy("no_proxy", "");
  // no_proxy is set empty, so the loopback exception comes from the client rather than from the
  // environment.
  auto [client, err] = upstream::setupClient("http://x", {});
  for (const std::string& host :
       {std::string("127.0.0.1"), std::string("localhost"), std::string("dorvik.localhost")}) {
    EXPECT_FALSE(Get(client, direct->URL(host) + "/dorvik/status").err) << host;
  }
  // All three loopback names reach the direct fake, and the proxy sees nothing.
  EXPECT_EQ(direct->Requests().size(), 3u);
  EXPECT_EQ(proxy->Requests().size(), 0u);
  // Anything else goes through the proxy (which answers for the far server here).
  EXPECT_FALSE(Get(client, "http://far.example:8000/dorvik/status").err);
  auto got = proxy->Requests();
  ASSERT_EQ(got.size(), 1u);
  // Through the proxy the request line carries the full absolute address as its path.
  EXPECT_EQ(got[0].path, "http://far.example:8000/dorvik/status");
}

TEST_F(ClientTest, RedirectsAreFollowedWithoutTakingTheAccountAlong) {
  auto first = FakeKestrum::Plain();
  auto second = FakeKestrum::Plain();
  fakes::Answer moved;
  moved.status = 302;
  // first answers 302 and points at second on another port.
  moved.headers = {{"Location", second->URL("localhost") + "/dorvik/status"}};
  first->SetAnswer("GET", "/dorvik/status", moved);
  auto [client, err] = upstream::setupClient(first->URL(), {});
  auto [res, derr] = Get(client, first->URL() + "/dorvik/status", upstream::Account{"u", "p"});
  ASSERT_FALSE(derr) << derr.text();
  EXPECT_EQ(res.status, 200);
  ASSERT_EQ(second->Requests().size(), 1u);
  EXPECT_TRUE(first->Requests()[0].has_auth);
  // The account goes with the first request only. The request that follows the redirect carries no
  // Authorization header.
  EXPECT_FALSE(second->Requests()[0].has_auth);
}

}  // namespace
