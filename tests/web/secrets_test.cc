// Keys and passwords never reach the process log (console.log) or standard output: a whole
// scenario of probes, pushes and relays, with failures of every kind, runs with unique
// marker values, and both outputs are searched for them.
#include <gtest/gtest.h>

#include <chrono>

#include "base/log.h"
#include "kestrum/stdout_capture.h"
#include "kestrum/three_servers.h"
#include "monitor/monitor.h"
#include "support/testing.h"
#include "upstream/client.h"
#include "upstream/endpoints.h"
#include "web/api_relay.h"

namespace {

using namespace std::chrono_literals;

// Each marker is distinct and unlikely to occur in any other output, so finding one in the log or
// on standard output can only mean that value got there. kCertpass serves as both certificate
// passwords.
constexpr const char* kApikey = "APIKEY-MARK-31a7f0";
constexpr const char* kBackupkey = "BACKUPKEY-MARK-8c2e44";
constexpr const char* kPass = "PASS-MARK-5d90b1";
constexpr const char* kCertpass = "CERTPASS-MARK-e4b1c9";

// fakes::ThreeServers supplies the facloud, host and falocal servers. logs is a separate temporary
// directory, so console.log is kept apart from dir, where the settings live.
class SecretsTest : public ::testing::Test,
                    public testing_support::StoreFixture,
                    public fakes::ThreeServers {
 protected:
  testing_support::TempDir logs;

  // Starts from the settings pointing at dir and swaps in the markers. The test certificates are
  // repacked into dir under kCertpass, so the marker is the password that really opens them and a
  // wrong one really fails.
  store::Settings Marked() {
    store::Settings s = Settings(dir.path());
    s.Apikey = kApikey;
    s.Backupkey = kBackupkey;
    s.Pass = kPass;
    s.Certpass = kCertpass;
    s.SelfCertpass = kCertpass;
    s.Cert = dir.Join("cloud-marked.p12");
    s.SelfCert = dir.Join("self-marked.p12");
    fakes::RepackP12(certs.cloud_p12, fakes::TestCerts::kPassword, s.Cert, kCertpass);
    fakes::RepackP12(certs.self_p12, fakes::TestCerts::kPassword, s.SelfCert, kCertpass);
    return s;
  }
  // The code under test reads settings.json on each call, so every Save changes what the next
  // probe, push or relay uses.
  void Save(const store::Settings& s) { dir.Write("settings.json", fakes::SettingsFile(s)); }
  static base::Request Posted(const std::string& path, const std::string& body) {
    base::Request req;
    req.method = "POST";
    req.path = path;
    req.body = body;
    return req;
  }
};

TEST_F(SecretsTest, MarkersNeverReachTheLogOrStandardOutput) {
  env.programs.podman = dir.Join("no-podman");
  const store::Settings s = Marked();
  Save(s);
  // From here until the reset below, everything base::Log writes goes to console.log in logs,
  // which is read back after the scenario.
  base::SetLogOutput(std::make_unique<base::RotatingFile>(
      base::RotatingFile::Options{.path = logs.Join("console.log")}));
  std::string printed;
  {
    // Standard output is captured while out lives; its text is taken before the closing brace ends
    // the capture.
    fakes::StdoutCapture out;

    // Probes: all up, then failures (time-out, 401, nobody listening, bad certificates).
    monitor::GetStatus(env, {});
    // facloud now answers after two seconds and host with 401, so the next probe meets a time-out
    // and a refusal.
    facloud->SetStatus(200, "[]", 2s);
    host->SetStatus(401, "[]");
    store::Settings down = s;
    // Port 1 on the loopback address has nobody listening, so the local probe cannot connect.
    down.FALocal = "http://127.0.0.1:1";
    Save(down);
    monitor::GetStatus(env, {});
    store::Settings wrong = s;
    // A wrong password makes both certificate files fail to open; the log must then show the
    // decoding failure, as checked below, without the password.
    wrong.Certpass = std::string(kCertpass) + "-wrong";
    wrong.SelfCertpass = wrong.Certpass;
    Save(wrong);
    monitor::GetStatus(env, {});
    // Good settings and a prompt cloud are restored before the pushes, so the pushes meet working
    // servers.
    Save(s);
    facloud->SetStatus(200, "[]");

    // Pushes to the cloud and to the premises, and relays with and without success.
    for (const std::string& target : {s.FACloud, s.Host, s.FALocal}) {
      // One push to each of the cloud, the host and the local server.
      monitor::PostUpdateSyskanri(env, Posted("/action/updatesyskanri",
                                              R"({"target":")" + target + R"(","syskanris":[]})"));
    }
    // The relays below cover a success, a 404 from host, bad certificates, an unreachable local
    // server, and a body that is not JSON yet contains kApikey, so the parse error must not echo
    // the body.
    const std::string item =
        R"({"url":"/api01rv2/x?key=1","target":"src","method":"POST","xml":"<a/>"})";
    web::PostAPI(env, Posted("/api", item));
    web::PostAPI(env, Posted("/api", R"({"url":"/y","target":"dst","method":"GET"})"));
    fakes::Answer missing;
    missing.status = 404;
    host->SetApiAnswer(missing);
    web::PostAPI(env, Posted("/api", R"({"url":"/y","target":"dst","method":"GET"})"));
    Save(wrong);
    web::PostAPI(env, Posted("/api", item));
    Save(down);
    store::Settings local = down;
    local.Fatype = "falocal";
    Save(local);
    web::PostAPI(env, Posted("/api", item));
    web::PostAPI(env, Posted("/api", "{broken " + std::string(kApikey)));

    // Addresses that carry keys, failing as the transfers would, logged as they would be.
    for (const auto& [url, err] :
         {upstream::UploadURL(s.FALocal, s.Backupkey),
          upstream::RestoreURL("http://127.0.0.1:1", s.Backupkey),
          upstream::DumpDownloadURL("http://127.0.0.1:1", s.Apikey, s.Backupkey, "init")}) {
      // Each address carries a key in its query. The log gets the address without its query and
      // standard output only the status and the error, so any marker found there could only come
      // from the error text of setupClient or Do.
      ASSERT_FALSE(err);
      auto [client, cerr] = upstream::setupClient(url, s);
      auto [request, rerr] = upstream::NewRequest("POST", url);
      auto [answer, derr] = upstream::Do(client, request);
      base::Log("transfer:", upstream::WithoutQuery(url), derr);
      base::Stdout(base::Join("transfer", answer.status, derr));
    }
    printed = out.Text();
  }
  base::SetLogOutput(nullptr);

  // The markers were in use...
  auto cloud_probe = facloud->RequestsTo("/dorvik/status");
  // The fakes saw the markers as credentials and as a query, so the scenario really used them and
  // their absence below means something.
  ASSERT_FALSE(cloud_probe.empty());
  EXPECT_EQ(cloud_probe[0].pass, kApikey);
  EXPECT_EQ(host->RequestsTo("/dorvik/status").at(0).pass, kPass);
  EXPECT_EQ(falocal->RequestsTo("/dorvik/upload").at(0).query,
            std::string("backup_apikey=") + kBackupkey);
  // ... the outputs have plenty in them ...
  const std::string console_log = logs.Read("console.log");
  // The outputs hold the certificate failure, client.Do errors and a bind error, so they are not
  // empty by accident.
  EXPECT_NE(console_log.find("pkcs12.Decode:"), std::string::npos);
  EXPECT_NE(printed.find("client.Do"), std::string::npos);
  EXPECT_NE(printed.find("Error: Bind"), std::string::npos);
  // ... and no marker is in either.
  for (const char* marker : {kApikey, kBackupkey, kPass, kCertpass}) {
    // Both outputs are searched for every marker.
    EXPECT_EQ(console_log.find(marker), std::string::npos) << marker << " in console.log";
    EXPECT_EQ(printed.find(marker), std::string::npos) << marker << " on standard output";
  }
}

}  // namespace
