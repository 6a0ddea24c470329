#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "agent/collection_client/http_client.h"
#include "agent/collection_client/proxy.h"

namespace netcheck {

// Where and how the agent talks to the collection server. The public functions use
// defaultServerOptions(); tests point the same code at a local server with a test CA.
struct ServerOptions {
  std::string baseUrl;
  // PEM file of the only CA certificates trusted; empty for the operating system's roots.
  std::string caFile;
  std::string userAgent;
  // Nothing: the proxy variables are read from the environment.
  std::optional<ProxyEnvironment> proxies;
  // Behave as on libcurl 7.64.1, whatever the loaded library offers (tests of the fallbacks).
  bool asOldLibcurl = false;

  // The whole public address lookup, body included.
  std::chrono::milliseconds lookupTimeout{std::chrono::seconds(5)};
  // Resolving and connecting, then the TLS handshake; for both requests.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds tlsHandshakeTimeout{std::chrono::seconds(10)};
  // The upload once its connection stands: the wait without a byte moving (whole seconds), and
  // the whole rest of the exchange.
  std::chrono::seconds uploadStallTimeout{60};
  std::chrono::milliseconds uploadExchangeTimeout{std::chrono::seconds(120)};
};

// Options bound to the build settings: the server URL, NETCHECK_CA_FILE and the version.
ServerOptions defaultServerOptions();

// The base address with every trailing "/" removed, followed by path.
std::string serverAddress(std::string_view baseUrl, std::string_view path);

// The HTTP client options both requests share.
HttpClientOptions clientOptions(const ServerOptions& options);

}  // namespace netcheck
