/*
 * Builds a throwaway two-level PKI with OpenSSL: a self-signed CA and one server certificate
 * signed by it, each with a fresh P-256 key. Both certificates and the server key are written as
 * PEM files into dir_. Keys and certificates are held in unique_ptr with OpenSSL deleters, so a
 * throw from check() frees them. Each failing step becomes a std::runtime_error that names the
 * step. The server certificate lists every given name as a DNS or IP subject alternative name and
 * uses the first one as its common name.
 */
#include "testing/tls/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace netcheck::testing {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct FileDeleter {
  void operator()(FILE* file) const { std::fclose(file); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("test PKI: ") + what);
  }
}

Key newKey() {
  // Every call makes a new key pair, so the CA and the server never share a key.
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key generation failed");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer goes into the context so that an authority key identifier can be taken from it. For
  // the CA's own extensions, the CA is passed as its own issuer.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "bad certificate extension");
  // The local extension is freed on both paths before check() can throw.
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  check(added, "cannot add certificate extension");
}

Cert newCert(EVP_PKEY* key, const std::string& commonName, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new failed");
  // Version value 2 means X.509 v3, which is the version that carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // The certificate is valid from an hour ago until two days ahead, so a small clock difference
  // does not make it not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return cert;
}

bool isIpAddress(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

void writePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<FILE, FileDeleter> file(std::fopen(path.c_str(), "w"));
  check(file != nullptr, "cannot create PEM file");
  // A non-null cert selects the certificate. Otherwise the private key is written without
  // encryption.
  const bool ok = cert != nullptr ? PEM_write_X509(file.get(), cert) == 1
                                  : PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0,
                                                         nullptr, nullptr) == 1;
  check(ok, "cannot write PEM file");
}

}  // namespace

TestPki::TestPki(const std::string& caName, const std::vector<std::string>& serverNames) {
  const Key caKey = newKey();
  const Cert ca = newCert(caKey.get(), caName, 1);
  // Issuer equals subject, which makes the CA self-signed.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // keyid:always reads the issuer's subject key identifier, so it must come after the "hash"
  // extension above.
  addExtension(ca.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "cannot sign CA certificate");

  const Key serverKey = newKey();
  // With no names, the common name falls back to "server" and no subjectAltName is added.
  const Cert server = newCert(serverKey.get(), serverNames.empty() ? "server" : serverNames[0], 2);
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  std::string altNames;
  for (const auto& name : serverNames) {
    if (!altNames.empty()) {
      altNames += ',';
    }
    altNames += isIpAddress(name) ? "IP:" : "DNS:";
    altNames += name;
  }
  addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  addExtension(server.get(), ca.get(), NID_subject_key_identifier, "hash");
  addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  if (!altNames.empty()) {
    addExtension(server.get(), ca.get(), NID_subject_alt_name, altNames);
  }
  // The server certificate is signed with the CA key, so a client that trusts ca.pem accepts
  // server.pem.
  check(X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0, "cannot sign server certificate");

  // Each file is created or overwritten in dir_. A failure to open or write one throws before the
  // next is written.
  writePem(std::filesystem::path(dir_.path()) / "ca.pem", ca.get(), nullptr);
  writePem(std::filesystem::path(dir_.path()) / "server.pem", server.get(), nullptr);
  writePem(std::filesystem::path(dir_.path()) / "server-key.pem", nullptr, serverKey.get());
}

}  // namespace netcheck::testing
