#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "collector/http/client_address.h"
#include "collector/http/router.h"

namespace netcheck {

struct HttpServerOptions {
  std::string host = "127.0.0.1";  // an address (or name) to listen on
  int port = 0;                    // 0: a free port
  std::string tlsCertFile;         // both set: HTTPS (PEM files)
  std::string tlsKeyFile;
  // Every reply carries Strict-Transport-Security: always over TLS, and when a proxy in front
  // serves the collector's public address over HTTPS.
  bool strictTransportSecurity = false;
  unsigned connectionThreads = 0;  // threads serving connections; 0: one per core
  unsigned workers = 32;           // threads for blocking routes
  unsigned maxConnections = 4000;
  unsigned maxConnectionsPerAddress = 64;  // trusted proxies are exempt
  std::vector<Cidr> trustedProxies;        // X-Forwarded-For is believed from these
  unsigned idleTimeoutSeconds = 10;        // a connection that sends nothing this long is closed
  unsigned headTimeoutSeconds = 10;        // a whole request head must arrive within this
  unsigned bodyTimeoutSeconds = 30;        // a whole request body must arrive within this
  std::size_t connectionMemoryBytes = std::size_t{32} * 1024;  // request head and buffers
  std::size_t maxBodyBytes = std::size_t{256} * 1024;          // decoded body, larger gets 413
  // For a request that a route's BodyLimit admits (a logged-in administrator's), a body up to
  // this is read and dropped before its 413, so that a client which sends everything before it
  // reads still sees the reply; a larger one ends the connection. Any other request's body is
  // refused from its Content-Length, or cut as soon as it passes its bound.
  std::size_t maxDrainBytes = std::size_t{16} * 1024 * 1024;
};

// The collector's HTTP(S) server (libmicrohttpd): an event-driven core whose few threads serve
// every connection, so that a slow or silent client costs a descriptor and a little memory but
// never a thread. It reads and bounds the request (head, body, framing, Content-Encoding) and
// hands it to the route; replies go out in order, also for pipelined requests.
class HttpServer {
 public:
  // Listens and serves at once. Nothing, with `error` set, when the address or the TLS files are
  // unusable.
  static std::unique_ptr<HttpServer> start(const HttpServerOptions& options, Router router,
                                           std::string& error);
  // Closes every connection; call stopAccepting() and waitIdle() first for a clean end.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const;
  bool tls() const;

  // Reads the TLS certificate and key files again; connections opened from now on use them, and
  // those already open keep theirs. When the files do not give a usable pair, the server keeps
  // the pair it has and `error` says why.
  bool reloadCertificate(std::string& error);

  // New connections are closed unanswered from now on, and later replies close their
  // connections; the listening socket itself closes with the server.
  void stopAccepting();
  // Waits until no request is being read or answered, at most `limit`; the blocking routes'
  // threads are ended first.
  void waitIdle(std::chrono::milliseconds limit);

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The short Chinese text sent with a status when nothing more specific is said.
std::string defaultMessage(int status);
// A text/plain reply.
void plainReply(HttpResponse& response, int status, std::string message);
// The headers of every HTML page and of the files it loads: scripts and styles only from the
// collector's own files (no inline script or style attribute runs, whatever a page shows), no
// framing, no sniffing, no caching.
void pageSecurityHeaders(HttpResponse& response);

}  // namespace netcheck
