// Test certificates, made at run time with OpenSSL (never committed).
//
// One certificate authority signs a server certificate and two client certificates. The
// server certificate names 127.0.0.1, ::1, localhost, onprem.localhost (a server outside the
// cloud) and [*.]app / firstaid / console .kestrum.cloud.localhost (cloud servers).
// The files:
//   ca.pem            the authority's certificate (trust this for servers and clients)
//   other_ca.pem      an unrelated authority (trusting it must fail)
//   no_cert.pem       a PEM file holding a key block and no certificate
//   server.pem        server certificate, server.key its key
//   self.p12          client "dorvik-self": exactly one key and one certificate
//   cloud.p12         client "dorvik-cloud": exactly one key and one certificate
//   chain.p12         client "dorvik-self" plus the authority's certificate (a chain)
//   legacy.p12        client "dorvik-self", RC2/3DES-encrypted with a SHA-1 MAC, as older
//                     exporters write it (made in a library context of its own, so the test
//                     process's default context is left as the code under test sets it)
//   nopass.p12        client "dorvik-self" with an empty password
//   garbage.p12       random bytes
// Every .p12 except nopass.p12 uses kPassword.
#pragma once

#include <string>

namespace fakes {

struct TestCerts {
  static constexpr const char* kPassword = "p12-test-password";

  std::string dir;
  std::string ca_pem, other_ca_pem, no_cert_pem;
  std::string server_cert, server_key;
  std::string self_p12, cloud_p12, chain_p12, legacy_p12, nopass_p12, garbage_p12;
};

// Makes every file above in `dir` (which must exist). Throws std::runtime_error on failure.
TestCerts MakeTestCerts(const std::string& dir);

// Writes the key and certificate of a PKCS#12 file again under another password (unique
// marker passwords for the secrets tests). Throws std::runtime_error on failure.
void RepackP12(const std::string& from, const std::string& from_password, const std::string& to,
               const std::string& to_password);

// One set per process, made on first use in a temp folder removed at exit. Thread-safe.
const TestCerts& SharedTestCerts();

}  // namespace fakes
