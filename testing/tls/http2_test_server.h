#pragma once

#include <filesystem>
#include <string>

#include <sys/types.h>

#include "testing/tls/test_pki.h"

namespace netcheck::testing {

// An HTTP/2 server (nghttpd, from the nghttp2-server package) run as a child process on a free
// port of 127.0.0.1 with the test PKI's certificate. It serves the files under docroot for GET
// and echoes the body of a POST with status 200. Offers h2 in ALPN.
class Http2TestServer {
 public:
  // The nghttpd binary, or the empty text when it is not installed.
  static std::string binary();

  // Starts the server and waits until it accepts connections. Throws std::runtime_error when it
  // cannot be started.
  Http2TestServer(const TestPki& pki, const std::filesystem::path& docroot);
  ~Http2TestServer();
  Http2TestServer(const Http2TestServer&) = delete;
  Http2TestServer& operator=(const Http2TestServer&) = delete;

  std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace netcheck::testing
