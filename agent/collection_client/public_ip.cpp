#include "agent/collection_client/public_ip.h"

#include "agent/collection_client/json_reader.h"

namespace netcheck {

std::string getPublicIP() {
  return lookupPublicIP(defaultServerOptions());
}

std::string lookupPublicIP(const ServerOptions& options, HttpResult* facts) {
  IpReplyReader reader;
  HttpRequest request;
  request.method = "GET";
  request.url = serverAddress(options.baseUrl, "/api/ip");
  request.onReply = [](long status) { return status == 200; };
  request.onBody = [&reader](std::string_view piece) {
    return reader.feed(piece) == IpReplyReader::Status::kNeedMore;
  };

  HttpClientOptions client = clientOptions(options);
  client.limits.total = options.lookupTimeout;
  const HttpResult result = httpExchange(request, client);
  if (facts != nullptr) {
    *facts = result;
  }
  if (!result.replied || result.status != 200) {
    return {};
  }
  // A body that failed part-way ends the value where it stood; an unfinished value fails.
  if (reader.finish() != IpReplyReader::Status::kDone) {
    return {};
  }
  return reader.ip();
}

}  // namespace netcheck
