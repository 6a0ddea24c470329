#pragma once

// Shared set-up of the server client's tests: a test CA, an in-process HTTPS server and options
// that point the client at it.

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "agent/collection_client/http_client.h"
#include "agent/collection_client/server_options.h"
#include "testing/tls/https_test_server.h"
#include "testing/tls/test_pki.h"

namespace netcheck {

class ServerClientTest : public ::testing::Test {
 protected:
  ServerClientTest() : server_(pki()) {
    options_.baseUrl = server_.baseUrl();
    options_.caFile = pki().caFile();
    options_.userAgent = "netcheck-agent/9.8.7";
    options_.proxies = ProxyEnvironment{};
  }

  static const testing::TestPki& pki() {
    static const testing::TestPki instance;
    return instance;
  }

  // Answers path with a fixed reply.
  void reply(const std::string& path, int status, const std::string& body, bool gzip = false) {
    server_.handle(path, [=](const httplib::Request&, httplib::Response& response) {
      testing::setReply(response, status, body, gzip);
    });
  }

  // A chain of redirects from `from`: each of `count` replies of `status` sends the client on to
  // /hop/1, /hop/2, ...; the last hop answers with the given final handler's path.
  void redirectChain(const std::string& from, int count, int status, const std::string& to) {
    for (int i = 0; i < count; ++i) {
      const std::string path = i == 0 ? from : "/hop/" + std::to_string(i);
      const std::string next = i + 1 == count ? to : "/hop/" + std::to_string(i + 1);
      server_.handle(path, [=](const httplib::Request&, httplib::Response& response) {
        response.status = status;
        response.set_header("Location", next);
      });
    }
  }

  testing::HttpsTestServer server_;
  ServerOptions options_;
};

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sets the proxy variables for the scope of a test and restores them afterwards.
class ScopedProxyEnvironment {
 public:
  explicit ScopedProxyEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : kNames) {
      const char* old = std::getenv(name);
      saved_[name] = old == nullptr ? std::nullopt : std::optional<std::string>(old);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedProxyEnvironment(const ScopedProxyEnvironment&) = delete;
  ScopedProxyEnvironment& operator=(const ScopedProxyEnvironment&) = delete;

 private:
  static constexpr const char* kNames[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                           "NO_PROXY",    "no_proxy",    "ALL_PROXY",  "all_proxy"};
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace netcheck
