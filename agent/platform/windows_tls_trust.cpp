#include "agent/platform/windows_system.h"
//
#include <schannel.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <security.h>

#include <cstdio>
#include <memory>

#include "agent/platform/tls_trust.h"

namespace netcheck {
namespace {

struct CertDeleter {
  void operator()(const CERT_CONTEXT* cert) const { CertFreeCertificateContext(cert); }
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};

constexpr std::string_view kProblem = "SSL certificate problem: ";
constexpr DWORD kRevocationLookupMs = 5000;
// SECURITY_FLAG_IGNORE_REVOCATION of wininet.h, for the SSL policy's fdwChecks.
constexpr DWORD kIgnoreRevocation = 0x00000080;

// The chain's first error, in the words OpenSSL uses for the same fault.
std::string chainProblem(DWORD status, const CERT_CHAIN_CONTEXT& chain) {
  if ((status & CERT_TRUST_IS_NOT_TIME_VALID) != 0) {
    return "certificate has expired";
  }
  if ((status & CERT_TRUST_IS_REVOKED) != 0) {
    return "certificate revoked";
  }
  if ((status & CERT_TRUST_IS_PARTIAL_CHAIN) != 0) {
    return "unable to get local issuer certificate";
  }
  if ((status & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0) {
    const bool alone = chain.cChain > 0 && chain.rgpChain[0]->cElement == 1;
    return alone ? "self-signed certificate" : "self-signed certificate in certificate chain";
  }
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
  return std::string("certificate chain not trusted (") + code + ")";
}

}  // namespace

bool agentChecksServerTrust() {
  return true;
}

void configureTlsTrust(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
}

std::string checkServerTrust(CURL* easy, std::string_view host) {
  curl_tlssessioninfo* session = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || session == nullptr ||
      session->backend != CURLSSLBACKEND_SCHANNEL || session->internals == nullptr) {
    return std::string(kProblem) + "no TLS session to check";
  }
  const CERT_CONTEXT* raw = nullptr;
  if (QueryContextAttributesW(static_cast<CtxtHandle*>(session->internals),
                              SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw) != SEC_E_OK ||
      raw == nullptr) {
    return std::string(kProblem) + "no server certificate";
  }
  const std::unique_ptr<const CERT_CONTEXT, CertDeleter> cert(raw);
  // The default chain engine, which may fetch a public root Windows does not hold yet, with the
  // intermediate certificates the server sent; revocation looked up for at most a few seconds in
  // all.
  CERT_CHAIN_PARA params{};
  params.cbSize = sizeof params;
  params.dwUrlRetrievalTimeout = kRevocationLookupMs;
  const CERT_CHAIN_CONTEXT* rawChain = nullptr;
  if (CertGetCertificateChain(nullptr, cert.get(), nullptr, cert->hCertStore, &params,
                              CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT |
                                  CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT,
                              nullptr, &rawChain) == FALSE) {
    return std::string(kProblem) + "unable to build the certificate chain";
  }
  const std::unique_ptr<const CERT_CHAIN_CONTEXT, CertDeleter> chain(rawChain);
  // An unknown or offline revocation status is no fault: school networks often block the lists.
  // Every other status bit is, whatever the policy check says (Wine's lets an incomplete chain
  // through).
  constexpr DWORD kTolerated =
      CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
  const DWORD status = chain->TrustStatus.dwErrorStatus & ~kTolerated;
  if (status != 0) {
    return std::string(kProblem) + chainProblem(status, *chain);
  }
  std::wstring name = wideFromUtf8(host);
  // The revocation status was judged above. The policy check is told to leave it out: it reports
  // one error only, and Wine's reports an unknown revocation status (CERT_E_REVOCATION_FAILURE,
  // for every certificate that names no revocation list) before it looks at the server's name.
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = kIgnoreRevocation;
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS verdict{};
  verdict.cbSize = sizeof verdict;
  if (CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &verdict) ==
      FALSE) {
    return std::string(kProblem) + "unable to check the certificate chain";
  }
  if (verdict.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) {
    return "SSL: no alternative certificate subject name matches target host name '" +
           std::string(host) + "'";
  }
  const auto error = static_cast<HRESULT>(verdict.dwError);
  if (error != 0 && error != CRYPT_E_NO_REVOCATION_CHECK && error != CRYPT_E_REVOCATION_OFFLINE) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(verdict.dwError));
    return std::string(kProblem) + "certificate refused (" + code + ")";
  }
  return {};
}

}  // namespace netcheck
