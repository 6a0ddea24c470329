#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace netcheck {

// Trust in the collector's certificate, where the system's TLS library needs the agent's help.
// On macOS and Linux, libcurl's TLS library verifies the chain and the host name itself. On
// Windows, libcurl speaks through Schannel, and the agent also checks the chain through crypt32
// once the connection stands and before anything is sent, so that trust does not rest on a
// Schannel that may verify nothing (Wine's does not).

// Whether checkServerTrust must run for every TLS connection before its request goes out.
bool agentChecksServerTrust();

// Sets the handle's TLS options that this system needs (on Windows: revocation checked best
// effort, as school networks often block the lists).
void configureTlsTrust(CURL* easy);

// Checks the certificate chain of the handle's TLS connection for host. Empty when it is trusted
// (or when the TLS library has checked it itself), else the reason, worded as libcurl words a
// certificate problem elsewhere ("SSL certificate problem: ...").
std::string checkServerTrust(CURL* easy, std::string_view host);

}  // namespace netcheck
