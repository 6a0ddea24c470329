#include "agent/platform/tls_trust.h"

namespace netcheck {

// libcurl's TLS library (OpenSSL, GnuTLS or Secure Transport) verifies the chain and the host
// name with CURLOPT_SSL_VERIFYPEER and CURLOPT_SSL_VERIFYHOST.

bool agentChecksServerTrust() {
  return false;
}

void configureTlsTrust(CURL*) {}

std::string checkServerTrust(CURL*, std::string_view) {
  return {};
}

}  // namespace netcheck
