#include "agent/collection_client/server_options.h"

#include "agent/build_settings.h"
#include "common/version/version.h"

namespace netcheck {

ServerOptions defaultServerOptions() {
  ServerOptions options;
  options.baseUrl = settings::kServerUrl;
  options.caFile = settings::kCaFile;
  options.userAgent = "netcheck-agent/" + std::string(kVersion);
  return options;
}

std::string serverAddress(std::string_view baseUrl, std::string_view path) {
  while (!baseUrl.empty() && baseUrl.back() == '/') {
    baseUrl.remove_suffix(1);
  }
  std::string address(baseUrl);
  address.append(path);
  return address;
}

HttpClientOptions clientOptions(const ServerOptions& options) {
  HttpClientOptions client;
  client.caFile = options.caFile;
  client.userAgent = options.userAgent;
  client.proxies = options.proxies;
  client.limits.connect = options.connectTimeout;
  client.limits.tlsHandshake = options.tlsHandshakeTimeout;
  client.asOldLibcurl = options.asOldLibcurl;
  return client;
}

}  // namespace netcheck
