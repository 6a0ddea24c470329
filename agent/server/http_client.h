#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/proxy.h"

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
};

struct HttpClientOptions {
  // PEM file of the only CA certificates trusted; empty for the operating system's roots.
  std::string caFile;
  std::string userAgent;
  HttpLimits limits;
  // Nothing: the proxy variables are read from the environment for each exchange.
  std::optional<ProxyEnvironment> proxies;
};

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::string body;         // POST only
  std::string contentType;  // POST only
  // Called once the final reply's headers are in, before any of its body: whether the body is
  // wanted. When it is not, the body is discarded (the connection is kept only if the body was
  // already complete).
  std::function<bool(long status)> wantBody;
  // Receives the decoded body in pieces; returning false stops the reading early.
  std::function<bool(std::string_view piece)> onBody;
};

struct HttpResult {
  // The final reply's status line and headers arrived. When false, error holds the failure as
  // `Method "address": cause` with the method of the first request of the chain.
  bool replied = false;
  long status = 0;
  // With a reply: the body failed part-way (cut off, stalled, undecodable); error holds the cause.
  bool bodyFailed = false;
  std::string error;
  // Facts about the exchange, for tests and benchmarks.
  int requests = 0;         // requests sent, redirects included
  long newConnections = 0;  // connections opened (0 when every request reused one)
  long httpVersion = 0;     // of the last reply: 1 (HTTP/1.x) or 2
};

// The one owner of libcurl in the agent. Exchanges made through the same session share one
// connection cache, TLS session cache and DNS cache, so a second request to the same server
// reuses the first one's connection while the server keeps it open.
//
// Every exchange: TLS peer and host name verified; HTTP/2 when the server offers it in ALPN;
// "Accept-Encoding: gzip" sent and decoded; no cookies; no Accept or Expect header; the proxy
// chosen by chooseProxy for each request, never by libcurl's own reading of the environment;
// redirects followed here, up to 10 requests in a chain, 301/302/303 as a GET without body and
// 307/308 as the same request with the same body.
class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  HttpResult exchange(const HttpRequest& request, const HttpClientOptions& options);

  // The session of the process, shared by the public address lookup and the upload.
  static HttpSession& process();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "Post" for "POST": the form in which a request method is printed.
std::string printedMethod(std::string_view method);

}  // namespace netcheck
