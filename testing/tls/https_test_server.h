#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/tls/test_pki.h"

namespace netcheck::testing {

// One request as the test server received it.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::string version;                              // "HTTP/1.1"
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  int remotePort = 0;  // tells connections apart: one client port per TCP connection

  bool hasHeader(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
  std::string header(const std::string& lowerName) const;
};

// An HTTPS server on 127.0.0.1 with a kernel-chosen port, serving the test PKI's certificate, for
// tests of HTTP clients. Handlers are scripted per path (GET and POST alike) and may sleep through
// waitFor(), which returns at once when the server stops, so a stalled reply never holds up the
// end of a test. Unknown paths get 404. Every request is recorded.
class HttpsTestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit HttpsTestServer(const TestPki& pki);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // Sets the handler for one path; may be called while the server runs.
  void handle(const std::string& path, Handler handler);

  int port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string baseUrl() const;

  std::vector<RecordedRequest> requests() const;
  // Distinct TCP connections that carried at least one request.
  std::size_t connectionCount() const;

  // Sleeps for the duration; returns false early when the server is stopping.
  bool waitFor(std::chrono::milliseconds duration);

  void stop();

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  std::map<std::string, Handler> handlers_;
  std::vector<RecordedRequest> requests_;
};

// Sets a reply body with a content type that the server never compresses on its own. With gzip,
// the body is sent gzip-compressed with "Content-Encoding: gzip".
void setReply(httplib::Response& response, int status, const std::string& body, bool gzip = false);

// The gzip member format of data (for replies and for checking decoders).
std::string gzipCompress(std::string_view data);

}  // namespace netcheck::testing
