/*
 * Builds a throwaway certificate set with OpenSSL at run time: P-256 keys, one authority signing a
 * server and two client certificates, plus an unrelated self-signed authority. These are written
 * as PEM files and as PKCS#12 bundles in modern and legacy encodings. NewCert sets the subject,
 * issuer, key identifiers and role-specific extensions before signing. The Pem, KeyPem and Der
 * helpers turn the owned OpenSSL objects into byte strings, which WriteBytes stores. RepackP12
 * reads a bundle back and rewrites it under a new password, and SharedTestCerts builds one set per
 * process in a fresh temporary folder on first call.
 */
#include "kestrum/test_certs.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace fakes {
namespace {

// Only the earliest queued OpenSSL error goes into the message, because ERR_get_error removes just
// that one entry from the queue.
[[noreturn]] void Fail(const std::string& what) {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error("test certificates: " + what + ": " + buf);
}

// These deleters let unique_ptr free keys and certificates with their OpenSSL free functions on
// every exit path, including when Fail throws.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key NewKey() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) Fail("EC key");
  return k;
}

// Issuer and subject are set in the context because the "hash" and "keyid:always" values read
// them. X509_add_ext stores its own copy of the extension, so the local one is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext || !X509_add_ext(cert, ext, -1)) Fail("extension " + value);
  X509_EXTENSION_free(ext);
}

enum class Role { kCa, kServer, kClient };

// With no issuer the certificate names itself as issuer and is signed by its own key; otherwise
// the issuer's subject becomes the issuer name and issuer_key signs. Role chooses the basic
// constraints, key usage and extended key usage.
Cert NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, Role role,
             long serial) {
  Cert x(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, which the extensions below require.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  // Backdating by one hour lets a verifier whose clock runs slightly behind still accept the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 60L * 60 * 24 * 365);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Dorvik tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : x.get();
  X509_set_issuer_name(x.get(), X509_get_subject_name(signer));
  // The subject key identifier must come first. For a self-signed certificate the issuer in the
  // context is this certificate, and keyid:always reads the identifier from it.
  AddExt(x.get(), signer, NID_subject_key_identifier, "hash");
  AddExt(x.get(), signer, NID_authority_key_identifier, "keyid:always");
  switch (role) {
    case Role::kCa:
      AddExt(x.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
      AddExt(x.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
      break;
    case Role::kServer:
      AddExt(x.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
      AddExt(x.get(), signer, NID_key_usage, "critical,digitalSignature");
      AddExt(x.get(), signer, NID_ext_key_usage, "serverAuth");
      // OpenSSL accepts a wildcard only with two labels after it, so "*.localhost" alone
      // would not cover the cloud test names; each service gets its own pattern.
      AddExt(x.get(), signer, NID_subject_alt_name,
             "DNS:localhost,DNS:onprem.localhost,DNS:*.onprem.localhost,IP:127.0.0.1,IP:::1,"
             "DNS:*.app.kestrum.cloud.localhost,DNS:*.firstaid.kestrum.cloud.localhost,"
             "DNS:*.console.kestrum.cloud.localhost,DNS:app.kestrum.cloud.localhost,"
             "DNS:firstaid.kestrum.cloud.localhost,DNS:console.kestrum.cloud.localhost");
      break;
    case Role::kClient:
      AddExt(x.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
      AddExt(x.get(), signer, NID_key_usage, "critical,digitalSignature");
      AddExt(x.get(), signer, NID_ext_key_usage, "clientAuth");
      break;
  }
  // Without issuer_key the certificate's own key signs, which matches the self-signed case chosen
  // at signer.
  if (!X509_sign(x.get(), issuer_key ? issuer_key : key, EVP_sha256())) Fail("sign " + cn);
  return x;
}

// Any previous file is truncated. The stream is checked after the write, so both an open failure
// and a write failure throw.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("test certificates: cannot write " + path);
}

// The BIO owns the buffer, so its bytes are copied into the string before the BIO is freed.
std::string Pem(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  BUF_MEM* m = nullptr;
  BIO_get_mem_ptr(b, &m);
  std::string s(m->data, m->length);
  BIO_free(b);
  return s;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  // The key is written unencrypted: no cipher and no passphrase are given.
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  BUF_MEM* m = nullptr;
  BIO_get_mem_ptr(b, &m);
  std::string s(m->data, m->length);
  BIO_free(b);
  return s;
}

// Takes ownership of p12 and frees it whether or not encoding succeeds. A null input means the
// bundle could not be created and is reported through Fail.
std::string Der(PKCS12* p12) {
  if (!p12) Fail("PKCS12_create");
  unsigned char* buf = nullptr;
  int n = i2d_PKCS12(p12, &buf);
  PKCS12_free(p12);
  if (n <= 0) Fail("i2d_PKCS12");
  std::string s(reinterpret_cast<char*>(buf), size_t(n));
  OPENSSL_free(buf);
  return s;
}

// PKCS#12 with today's defaults (AES-256 / PBKDF2, SHA-256 MAC).
std::string ModernP12(EVP_PKEY* key, X509* cert, X509* chain, const char* pass) {
  // The stack holds only the pointer, and sk_X509_free releases the stack but not the certificate,
  // which stays with the caller.
  STACK_OF(X509)* ca = nullptr;
  if (chain) {
    ca = sk_X509_new_null();
    sk_X509_push(ca, chain);
  }
  // Both the key bag and the certificate bag use AES-256-CBC, with default iteration counts for
  // encryption and for the MAC.
  PKCS12* p12 = PKCS12_create(pass, "dorvik", key, cert, ca, NID_aes_256_cbc, NID_aes_256_cbc,
                              PKCS12_DEFAULT_ITER, PKCS12_DEFAULT_ITER, 0);
  sk_X509_free(ca);
  return Der(p12);
}

// PKCS#12 as older exporters write it: 3DES key, RC2-40 certificates, SHA-1 MAC. RC2 needs
// the legacy provider, loaded here into a private library context only.
std::string LegacyP12(EVP_PKEY* key, X509* cert, const char* pass) {
  // The default provider is loaded next to legacy so that the SHA-1 and 3DES algorithms the bundle
  // also needs are available in this context.
  OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
  OSSL_PROVIDER* def = OSSL_PROVIDER_load(ctx, "default");
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(ctx, "legacy");
  if (!ctx || !def || !legacy) Fail("legacy provider");
  // A mac_iter of -1 makes PKCS12_create_ex leave out the MAC, so PKCS12_set_mac below adds a
  // SHA-1 MAC with 2048 iterations.
  PKCS12* p12 =
      PKCS12_create_ex(pass, "dorvik", key, cert, nullptr, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                       NID_pbe_WithSHA1And40BitRC2_CBC, 2048, -1, 0, ctx, nullptr);
  // If the MAC cannot be set, the bundle is dropped so that Der reports the failure.
  if (p12 && !PKCS12_set_mac(p12, pass, -1, nullptr, 0, 2048, EVP_sha1())) {
    PKCS12_free(p12);
    p12 = nullptr;
  }
  std::string der = Der(p12);
  OSSL_PROVIDER_unload(legacy);
  OSSL_PROVIDER_unload(def);
  OSSL_LIB_CTX_free(ctx);
  return der;
}

}  // namespace

// All keys and certificates are made first and the files written afterwards. Serials 1 to 5 keep
// every certificate distinct, and self_key with its certificate backs four of the bundles.
TestCerts MakeTestCerts(const std::string& dir) {
  TestCerts c;
  c.dir = dir;
  auto path = [&](const char* name) { return dir + "/" + name; };

  Key ca_key = NewKey();
  Cert ca = NewCert(ca_key.get(), "Dorvik test CA", nullptr, nullptr, Role::kCa, 1);
  Key other_key = NewKey();
  Cert other = NewCert(other_key.get(), "Unrelated test CA", nullptr, nullptr, Role::kCa, 2);
  Key server_key = NewKey();
  Cert server = NewCert(server_key.get(), "localhost", ca.get(), ca_key.get(), Role::kServer, 3);
  Key self_key = NewKey();
  Cert self = NewCert(self_key.get(), "dorvik-self", ca.get(), ca_key.get(), Role::kClient, 4);
  Key cloud_key = NewKey();
  Cert cloud = NewCert(cloud_key.get(), "dorvik-cloud", ca.get(), ca_key.get(), Role::kClient, 5);

  c.ca_pem = path("ca.pem");
  WriteBytes(c.ca_pem, Pem(ca.get()));
  c.other_ca_pem = path("other_ca.pem");
  WriteBytes(c.other_ca_pem, Pem(other.get()));
  c.no_cert_pem = path("no_cert.pem");
  // A text line followed by a valid key block gives a PEM file that parses but holds no
  // certificate.
  WriteBytes(c.no_cert_pem, "not a certificate\n" + KeyPem(other_key.get()));
  c.server_cert = path("server.pem");
  WriteBytes(c.server_cert, Pem(server.get()));
  c.server_key = path("server.key");
  WriteBytes(c.server_key, KeyPem(server_key.get()));

  c.self_p12 = path("self.p12");
  WriteBytes(c.self_p12, ModernP12(self_key.get(), self.get(), nullptr, TestCerts::kPassword));
  c.cloud_p12 = path("cloud.p12");
  WriteBytes(c.cloud_p12, ModernP12(cloud_key.get(), cloud.get(), nullptr, TestCerts::kPassword));
  c.chain_p12 = path("chain.p12");
  WriteBytes(c.chain_p12, ModernP12(self_key.get(), self.get(), ca.get(), TestCerts::kPassword));
  c.nopass_p12 = path("nopass.p12");
  WriteBytes(c.nopass_p12, ModernP12(self_key.get(), self.get(), nullptr, ""));
  c.legacy_p12 = path("legacy.p12");
  WriteBytes(c.legacy_p12, LegacyP12(self_key.get(), self.get(), TestCerts::kPassword));

  // These 700 random bytes differ on every run, so nothing depends on a fixed garbage pattern.
  std::string noise(700, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(noise.data()), int(noise.size()));
  c.garbage_p12 = path("garbage.p12");
  WriteBytes(c.garbage_p12, noise);
  return c;
}

// Reads the whole file, decodes the DER and unlocks it with from_password. Only the key and the
// leaf certificate are requested, so any extra certificates are not carried into the rewritten
// bundle.
void RepackP12(const std::string& from, const std::string& from_password, const std::string& to,
               const std::string& to_password) {
  std::ifstream in(from, std::ios::binary);
  std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, long(der.size()));
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // A wrong password and a malformed file both fail here.
  if (!p12 || !PKCS12_parse(p12, from_password.c_str(), &key, &cert, nullptr))
    Fail("parse " + from);
  PKCS12_free(p12);
  WriteBytes(to, ModernP12(key, cert, nullptr, to_password.c_str()));
  EVP_PKEY_free(key);
  X509_free(cert);
}

// std::call_once runs the setup once across threads. If the setup throws, the flag stays unset and
// the next call tries again.
const TestCerts& SharedTestCerts() {
  static std::once_flag once;
  static TestCerts certs;
  std::call_once(once, [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dorvik-certs-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    certs = MakeTestCerts(tmpl);
    // An atexit handler cannot capture, so the path is kept in a function-local static. The
    // error_code overload keeps removal failures from throwing at exit.
    static std::string dir = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
  });
  return certs;
}

}  // namespace fakes
