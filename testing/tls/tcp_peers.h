#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace netcheck::testing {

// A socket bound to a kernel-chosen port of 127.0.0.1 that never listens: connecting to it is
// refused at once, for as long as the object lives (no other socket can take the port meanwhile).
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Listens on 127.0.0.1 and accepts connections without ever sending a byte: a peer whose TLS
// handshake (or reply) never comes.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> clients_;
  std::thread thread_;
};

// Listens on 127.0.0.1 and answers each connection in turn, once the request's head has arrived,
// with `head` and then `drip` every `interval` for as long as the client stays: a plain HTTP
// server whose reply never ends, however patient the client.
class DripServer {
 public:
  DripServer(std::string head, std::string drip, std::chrono::milliseconds interval);
  ~DripServer();
  DripServer(const DripServer&) = delete;
  DripServer& operator=(const DripServer&) = delete;
  int port() const { return port_; }

 private:
  void serve(int client);

  std::string head_;
  std::string drip_;
  std::chrono::milliseconds interval_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One CONNECT request as the proxy received it.
struct ProxyRequest {
  std::string requestLine;                     // "CONNECT 127.0.0.1:443 HTTP/1.1"
  std::string target;                          // "127.0.0.1:443"
  std::map<std::string, std::string> headers;  // names in lower case
};

// An HTTP proxy on 127.0.0.1 with a kernel-chosen port that serves CONNECT tunnels to loopback
// targets (numeric IPv4 only) and records each request. refuseWith(status) makes it answer
// every CONNECT with that status instead; other methods get 405.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", or with user:password@ when given.
  std::string url(const std::string& userInfo = "") const;
  std::vector<ProxyRequest> requests() const;
  void refuseWith(int status) { refuseStatus_ = status; }

 private:
  void serve(int client);

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> refuseStatus_{0};
  mutable std::mutex mutex_;
  std::vector<ProxyRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// A free TCP port of 127.0.0.1 chosen by the kernel, for servers that take their port as an
// argument. The port is released before it is returned, so another process could take it first;
// use only for helper programs that cannot bind port 0 themselves.
int pickFreePort();

// Waits until something accepts TCP connections on 127.0.0.1:port, for at most timeoutMs.
bool waitForListener(int port, int timeoutMs);

}  // namespace netcheck::testing
