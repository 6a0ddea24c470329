// A small Windows program that shows the cross toolchain at work: built by
// scripts/build-windows.sh with the static libcurl (Schannel) and c-ares it builds, and Zig's C++
// runtime, it fetches one HTTPS address and prints the reply's status:
//
//   fetch-status.exe https://name:port/path
//
// Before the request goes out, it checks the server's certificate chain through crypt32 for the
// address's host name (Wine's Schannel accepts any certificate, so the lab could not show trust
// otherwise). Prints the library versions, then "HTTP <status>" and exits 0, or one line saying
// what failed and exits 1.
#define CURL_STATICLIB
#define CARES_STATICLIB
#define SECURITY_WIN32

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <security.h>
#include <schannel.h>
#include <wincrypt.h>
// clang-format on

#include <ares.h>
#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

struct CurlDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CertDeleter {
  void operator()(const CERT_CONTEXT* cert) const { CertFreeCertificateContext(cert); }
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};

struct Transfer {
  CURL* easy = nullptr;
  std::wstring host;
  std::string refusal;
};

std::wstring widen(const std::string& text) {
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

// The chain of the server's certificate, built by the default chain engine from the system's
// stores and what the server sent, must be complete and trusted and name the host. An unknown or
// offline revocation status is not an error: school networks often block the lists.
std::string checkServerChain(CURL* easy, const std::wstring& host) {
  curl_tlssessioninfo* session = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || session == nullptr ||
      session->backend != CURLSSLBACKEND_SCHANNEL || session->internals == nullptr) {
    return "no Schannel session to check";
  }
  const CERT_CONTEXT* raw = nullptr;
  if (QueryContextAttributesW(static_cast<CtxtHandle*>(session->internals),
                              SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw) != SEC_E_OK ||
      raw == nullptr) {
    return "no server certificate";
  }
  const std::unique_ptr<const CERT_CONTEXT, CertDeleter> cert(raw);
  CERT_CHAIN_PARA params{};
  params.cbSize = sizeof(params);
  const CERT_CHAIN_CONTEXT* rawChain = nullptr;
  if (!CertGetCertificateChain(nullptr, cert.get(), nullptr, cert->hCertStore, &params, 0, nullptr,
                               &rawChain)) {
    return "CertGetCertificateChain failed: " + std::to_string(GetLastError());
  }
  const std::unique_ptr<const CERT_CHAIN_CONTEXT, CertDeleter> chain(rawChain);
  constexpr DWORD kTolerated =
      CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
  if ((chain->TrustStatus.dwErrorStatus & ~kTolerated) != 0) {
    char text[32];
    std::snprintf(text, sizeof(text), "0x%08lx", chain->TrustStatus.dwErrorStatus);
    return std::string("chain error status ") + text;
  }
  std::wstring name = host;
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof(ssl);
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof(policy);
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof(status);
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return "CertVerifyCertificateChainPolicy failed: " + std::to_string(GetLastError());
  }
  if (status.dwError != 0) {
    char text[32];
    std::snprintf(text, sizeof(text), "0x%08lx", status.dwError);
    return std::string("SSL policy error ") + text;
  }
  return {};
}

int onConnected(void* data, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(data);
  transfer->refusal = checkServerChain(transfer->easy, transfer->host);
  return transfer->refusal.empty() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

size_t discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fetch-status https://HOST[:PORT]/PATH\n");
    return 2;
  }
  if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS ||
      curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
    std::printf("failed: library initialisation\n");
    return 1;
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::printf("libcurl %s (%s), c-ares %s\n", info->version, info->ssl_version,
              ares_version(nullptr));

  const std::unique_ptr<CURLU, CurlDeleter> url(curl_url());
  char* host = nullptr;
  if (curl_url_set(url.get(), CURLUPART_URL, argv[1], 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    std::printf("failed: not an address: %s\n", argv[1]);
    return 1;
  }
  Transfer transfer;
  transfer.host = widen(host);
  curl_free(host);

  const std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
  transfer.easy = easy.get();
  curl_easy_setopt(easy.get(), CURLOPT_URL, argv[1]);
  curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy.get(), CURLOPT_SSL_OPTIONS,
                   static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(easy.get(), CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(easy.get(), CURLOPT_PREREQDATA, &transfer);
  const CURLcode code = curl_easy_perform(easy.get());
  if (!transfer.refusal.empty()) {
    std::printf("failed: certificate refused: %s\n", transfer.refusal.c_str());
    return 1;
  }
  if (code != CURLE_OK) {
    std::printf("failed: %s\n", curl_easy_strerror(code));
    return 1;
  }
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  std::printf("HTTP %ld\n", status);
  return 0;
}
