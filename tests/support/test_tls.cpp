/*
 * Makes a throwaway certificate authority and two server certificates with OpenSSL and writes each
 * certificate and key to its own PEM file. makeTestCa creates a fresh P-256 key per certificate
 * and signs a self-signed CA with newCert. With that CA it signs one server certificate for the
 * caller's names and one for another name only, and addExtension adds each extension in the
 * issuer's context. servingOtherName only swaps file paths on a copy.
 */
#include "test_tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace testing_support {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr newKey() {
  // Each call makes a new key, so every certificate has its own.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("EVP_EC_gen failed");
  return KeyPtr(key, EVP_PKEY_free);
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Both issuer and subject are set so "hash" and "keyid:always" can compute key identifiers. For
  // the CA, both are the certificate itself.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad certificate extension");
  // X509_add_ext stores a copy, so this extension is freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer means a self-signed CA, and the caller then passes the certificate's own key as
// issuerKey.
CertPtr newCert(EVP_PKEY* key, const char* commonName, long serial, X509* issuer, EVP_PKEY* issuerKey,
                const char* altNames = "IP:127.0.0.1,DNS:localhost") {
  CertPtr cert(X509_new(), X509_free);
  // Version numbers count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // The certificate is valid from an hour back, so a peer whose clock is slightly behind still
  // accepts it, and it lasts seven days.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (!issuer) {
    // The CA gets a subject key identifier here, which "keyid:always" on its leaves then reads.
    addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  } else {
    // Leaves are marked non-CA for server authentication only, and the names a client checks come
    // from altNames rather than the common name.
    addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), issuer, NID_subject_alt_name, altNames);
    addExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
  }
  // The CA is signed by its own key and the leaves by the CA key, all with SHA-256.
  if (!X509_sign(cert.get(), issuerKey, EVP_sha256())) throw std::runtime_error("X509_sign failed");
  return cert;
}

void writePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path.string());
  // Either part may be null, and makeTestCa writes one per file. The key is written unencrypted,
  // with no cipher and no passphrase.
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

// Always empty, because this build can make test certificates.
std::string tlsFakesMissing() { return {}; }

TestCa makeTestCa(const std::filesystem::path& dir, const std::string& serverNames) {
  KeyPtr caKey = newKey();
  // Distinct serials 1, 2 and 3 keep the certificates of one issuer apart.
  CertPtr caCert = newCert(caKey.get(), "Corvane Test CA", 1, nullptr, caKey.get());
  KeyPtr serverKey = newKey();
  CertPtr serverCert = newCert(serverKey.get(), "127.0.0.1", 2, caCert.get(), caKey.get(), serverNames.c_str());
  KeyPtr otherKey = newKey();
  CertPtr otherCert =
      newCert(otherKey.get(), "elsewhere.invalid", 3, caCert.get(), caKey.get(), "DNS:elsewhere.invalid");
  // The field order matches TestCa's declaration.
  TestCa ca{dir / "test-ca.pem", dir / "test-server.pem", dir / "test-server.key", dir / "test-other-name.pem",
            dir / "test-other-name.key"};
  writePem(ca.caCertFile, caCert.get(), nullptr);
  writePem(ca.serverCertFile, serverCert.get(), nullptr);
  writePem(ca.serverKeyFile, nullptr, serverKey.get());
  writePem(ca.otherNameCertFile, otherCert.get(), nullptr);
  writePem(ca.otherNameKeyFile, nullptr, otherKey.get());
  return ca;
}

TestCa TestCa::servingOtherName() const {
  // The copy keeps caCertFile, so clients still trust the same authority.
  TestCa other = *this;
  other.serverCertFile = otherNameCertFile;
  other.serverKeyFile = otherNameKeyFile;
  return other;
}

}  // namespace testing_support
