/*
 * Verifies a PEM certificate chain with GnuTLS, against a given trust file or the system's trusted
 * roots, and turns a failure into a readable warning. An empty string means the chain verified.
 * CertificateList owns the imported certificates and deinitializes each one in its destructor. A
 * unique_ptr with TrustListFree owns the trust list, so every early return releases both.
 */
#include "collector/http/tls_chain_check.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>
#include <vector>

namespace netcheck {
namespace {

struct TrustListFree {
  // The second argument 1 also releases the trusted certificates stored in the list, not only the
  // list itself.
  void operator()(gnutls_x509_trust_list_st* list) const { gnutls_x509_trust_list_deinit(list, 1); }
};

// The certificates of a PEM file, freed together.
class CertificateList {
 public:
  explicit CertificateList(const std::string& file) {
    gnutls_datum_t data{};
    // A file that cannot be read or parsed leaves certs_ empty, which tlsChainWarning reports as a
    // file holding no certificate.
    if (gnutls_load_file(file.c_str(), &data) < 0) {
      return;
    }
    gnutls_x509_crt_t* certs = nullptr;
    unsigned count = 0;
    if (gnutls_x509_crt_list_import2(&certs, &count, &data, GNUTLS_X509_FMT_PEM, 0) >= 0) {
      // Only the array GnuTLS allocated is freed here; the certificates themselves are now owned
      // by certs_ and deinitialized by the destructor.
      certs_.assign(certs, certs + count);
      gnutls_free(static_cast<void*>(certs));
    }
    gnutls_free(data.data);
  }
  ~CertificateList() {
    for (auto* cert : certs_) {
      gnutls_x509_crt_deinit(cert);
    }
  }
  CertificateList(const CertificateList&) = delete;
  CertificateList& operator=(const CertificateList&) = delete;

  std::vector<gnutls_x509_crt_t>& certs() { return certs_; }

 private:
  std::vector<gnutls_x509_crt_t> certs_;
};

std::string statusText(unsigned status) {
  gnutls_datum_t text{};
  // Falls back to the raw status bit mask as a number when GnuTLS cannot describe it.
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) < 0) {
    return "status " + std::to_string(status);
  }
  std::string out(reinterpret_cast<const char*>(text.data), text.size);
  gnutls_free(text.data);
  return out;
}

}  // namespace

std::string tlsChainWarning(const std::string& certFile, const std::string& trustFile) {
  CertificateList chain(certFile);
  if (chain.certs().empty()) {
    return "the TLS certificate file " + certFile + " holds no certificate to check";
  }
  gnutls_x509_trust_list_t raw = nullptr;
  if (gnutls_x509_trust_list_init(&raw, 0) < 0) {
    return "cannot check the TLS certificate chain: out of memory";
  }
  const std::unique_ptr<gnutls_x509_trust_list_st, TrustListFree> trust(raw);
  // An empty trustFile selects the system's roots. Either call returns the number of roots added,
  // so zero or a negative error both lead to the warning below.
  const int added = trustFile.empty()
                        ? gnutls_x509_trust_list_add_system_trust(trust.get(), 0, 0)
                        : gnutls_x509_trust_list_add_trust_file(trust.get(), trustFile.c_str(),
                                                                nullptr, GNUTLS_X509_FMT_PEM, 0, 0);
  if (added <= 0) {
    return "cannot check the TLS certificate chain in " + certFile +
           ": no trusted root certificates found on this system";
  }
  unsigned status = 0;
  auto& certs = chain.certs();
  // The certificates go in file order, leaf first. A call that fails outright is treated as an
  // invalid chain, so a warning is still returned.
  if (gnutls_x509_trust_list_verify_crt(trust.get(), certs.data(),
                                        static_cast<unsigned>(certs.size()), 0, &status,
                                        nullptr) < 0) {
    status = GNUTLS_CERT_INVALID;
  }
  if (status == 0) {
    return {};
  }
  std::string cause;
  // The causes are tested in priority order: a status with both EXPIRED and SIGNER_NOT_FOUND set
  // reports the validity period. A lone certificate that is its own issuer is reported as
  // self-signed, not as missing intermediates.
  if ((status & (GNUTLS_CERT_EXPIRED | GNUTLS_CERT_NOT_ACTIVATED)) != 0) {
    cause = "a certificate of the chain is outside its validity period";
  } else if ((status & GNUTLS_CERT_SIGNER_NOT_FOUND) != 0) {
    const bool selfSigned =
        certs.size() == 1 && gnutls_x509_crt_check_issuer(certs[0], certs[0]) != 0;
    cause = selfSigned ? "the certificate is self-signed"
                       : "most likely the file lacks the intermediate certificate(s): put the "
                         "server's certificate first, then its CA's intermediates (the CA's "
                         "\"full chain\" file)";
  } else {
    cause = "the chain is not one that clients accept";
  }
  return "the TLS certificate chain in " + certFile +
         " does not verify against this system's trusted roots (" + statusText(status) +
         "): " + cause +
         ". School computers, older Macs above all, will refuse the connection. (A private CA, "
         "such as the local demo's of ./setup.sh run, always gets this warning.)";
}

}  // namespace netcheck
