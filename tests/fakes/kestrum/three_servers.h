// The servers of a clinic, faked: production on the premises over TLS (onprem.localhost),
// the cloud first-aid server over TLS (clinic.firstaid.kestrum.cloud.localhost) and the
// local first-aid server on plain HTTP, with settings that reach all three. While it lives,
// the "system roots" (SSL_CERT_FILE / SSL_CERT_DIR) are the test authority. Make it before
// any thread that reads the environment starts.
#pragma once

#include <memory>
#include <string>

#include "kestrum/fake_kestrum.h"
#include "kestrum/scoped_env.h"
#include "kestrum/test_certs.h"
#include "store/settings.h"

namespace fakes {

// The credentials that reach the fakes: SelfCa, both PKCS#12 files with
// TestCerts::kPassword, user "clinic-user"/"clinic-pass", apikey "cloud-apikey".
store::Settings CredentialSettings(const TestCerts& certs);

class ThreeServers {
 public:
  ThreeServers();

  const TestCerts& certs;
  ScopedEnv cert_file;
  ScopedEnv cert_dir;
  std::unique_ptr<FakeKestrum> host;
  std::unique_ptr<FakeKestrum> facloud;
  std::unique_ptr<FakeKestrum> falocal;

  // CredentialSettings, with Host, FACloud, FALocal on the fakes; Fatype "facloud"; mode
  // "normal"; the given backup folder.
  store::Settings Settings(const std::string& backuppath = "") const;
};

// The settings as settings.json holds them (with the line end).
std::string SettingsFile(const store::Settings& settings);

}  // namespace fakes
