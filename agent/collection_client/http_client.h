#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/collection_client/proxy.h"

namespace netcheck {

// Time limits of one exchange. Zero means no limit.
struct HttpLimits {
  // The whole exchange: every request of a redirect chain, reply headers and body.
  std::chrono::milliseconds total{0};
  // Resolving the host and the TCP connect (to the proxy, when one is used).
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  // The TLS handshake, counted from the TCP connect (a proxy tunnel included).
  std::chrono::milliseconds tlsHandshake{std::chrono::seconds(10)};
  // Once connected: this long without a byte sent or received fails the request. Whole seconds.
  std::chrono::seconds stall{0};
  // The rest of the exchange from the moment its first connection stands: sending, the wait for
  // the reply, the body, and any further request of a redirect chain.
  std::chrono::milliseconds afterConnect{0};
};

struct HttpClientOptions {
  // PEM file of the only CA certificates trusted; empty for the operating system's roots.
  std::string caFile;
  std::string userAgent;
  HttpLimits limits;
  // Nothing: the proxy variables are read from the environment for each exchange.
  std::optional<ProxyEnvironment> proxies;
  // Use none of the libcurl options newer than 7.64.1, whatever the loaded library offers, so
  // that the fallbacks for old libraries run (tests).
  bool asOldLibcurl = false;
};

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::string body;         // POST only
  std::string contentType;  // POST only
  // Called exactly once when the final reply of the chain has its status line and headers (every
  // followed redirect behind it), before any of its body: whether the body is wanted. Never
  // called when no reply arrives. An unwanted body is not read.
  std::function<bool(long status)> onReply;
  // Receives the wanted body as it arrives, decoded, in pieces; returning false stops reading.
  std::function<bool(std::string_view piece)> onBody;
};

struct HttpResult {
  // The final reply's status line and headers arrived (onReply was called). When false, error
  // holds the failure as `Method "address": cause` with the method of the first request.
  bool replied = false;
  long status = 0;
  // With a reply: the body failed part-way (cut off, stalled, undecodable); error holds the cause.
  bool bodyFailed = false;
  std::string error;
  // Facts about the exchange, for tests and benchmarks.
  int requests = 0;         // requests sent, redirects included
  long newConnections = 0;  // connections opened
  long httpVersion = 0;     // of the last reply: 1 (HTTP/1.x) or 2
};

// One HTTP exchange through libcurl, the only code of the agent that calls it. Each call owns
// everything it uses: one libcurl handle with its connections, TLS sessions and DNS cache, all
// closed and freed before it returns, on every path. Nothing is kept from one call to the next.
//
// Every exchange: TLS peer and host name verified; HTTP/2 when the server offers it in ALPN;
// "Accept-Encoding: gzip" sent and decoded; no cookies; no Accept or Expect header; only http and
// https; the proxy chosen by chooseProxy for each request, never by libcurl's own reading of the
// environment; redirects followed here, up to 10 requests in a chain, 301/302/303 as a GET
// without body and 307/308 as the same request with the same body (requests of a chain to the
// same server share its connection).
HttpResult httpExchange(const HttpRequest& request, const HttpClientOptions& options);

// "Post" for "POST": the form in which a request method is printed.
std::string printedMethod(std::string_view method);

}  // namespace netcheck
