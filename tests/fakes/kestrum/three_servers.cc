/*
 * Assembles a fixture from the shared certificates, environment overrides for the certificate
 * locations, and three fakes, then builds the settings that name them.
 */
#include "kestrum/three_servers.h"

#include "base/json.h"

namespace fakes {

// Members initialize in declaration order, so the certificates exist and both environment
// overrides are made before any fake is created.
ThreeServers::ThreeServers()
    : certs(SharedTestCerts()),
      cert_file("SSL_CERT_FILE", certs.ca_pem),
      cert_dir("SSL_CERT_DIR", certs.dir),
      host(FakeKestrum::Tls(certs)),
      facloud(FakeKestrum::Tls(certs)),
      falocal(FakeKestrum::Plain()) {}

store::Settings CredentialSettings(const TestCerts& certs) {
  store::Settings s;
  s.SelfCa = certs.ca_pem;
  s.SelfCert = certs.self_p12;
  s.SelfCertpass = TestCerts::kPassword;
  s.Cert = certs.cloud_p12;
  s.Certpass = TestCerts::kPassword;
  s.User = "clinic-user";
  s.Pass = "clinic-pass";
  s.Apikey = "cloud-apikey";
  return s;
}

// Both TLS URLs use hostnames covered by the server certificate's alternative names, so name
// checks against the fakes succeed.
store::Settings ThreeServers::Settings(const std::string& backuppath) const {
  store::Settings s = CredentialSettings(certs);
  s.Host = host->URL("onprem.localhost");
  s.FACloud = facloud->URL("clinic.firstaid.kestrum.cloud.localhost");
  s.FALocal = falocal->URL();
  s.Fatype = "facloud";
  s.Backuppath = backuppath;
  s.Dorvikmode = "normal";
  return s;
}

std::string SettingsFile(const store::Settings& settings) {
  return base::WriteJson(store::ToJson(settings)) + "\n";
}

}  // namespace fakes
