#include "testing/tls/tcp_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "common/text/ascii.h"

namespace netcheck::testing {
namespace {

// A TCP socket bound to 127.0.0.1 on a kernel-chosen port; returns the fd and sets port.
int bindLoopback(int& port) {
  // SOCK_CLOEXEC closes these descriptors on exec, so spawned helper programs do not inherit them.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error("socket failed");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // The zeroed sockaddr leaves port 0, so the kernel chooses one. getsockname then reads back
  // which port it picked.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("bind to 127.0.0.1 failed");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

int listenLoopback(int& port) {
  const int fd = bindLoopback(port);
  if (::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("listen failed");
  }
  return fd;
}

// Accepts one connection if one is waiting within 50 ms; -1 otherwise.
int acceptSoon(int fd) {
  pollfd p{fd, POLLIN, 0};
  // The short timeout lets each accept loop notice stop_ within about 50 ms instead of blocking in
  // accept.
  if (::poll(&p, 1, 50) <= 0) {
    return -1;
  }
  return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE, which
    // would end the test process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// The socket stays bound but never listens, so connects are refused, and no other socket can take
// the port while this object lives.
RefusedPort::RefusedPort() {
  fd_ = bindLoopback(port_);
}
RefusedPort::~RefusedPort() {
  ::close(fd_);
}

SilentListener::SilentListener() {
  fd_ = listenLoopback(port_);
  thread_ = std::thread([this] {
    while (!stop_) {
      const int client = acceptSoon(fd_);
      if (client >= 0) {
        // Only this thread touches clients_ until the destructor joins it. Accepted connections
        // stay open until destruction, so the peer keeps waiting.
        clients_.push_back(client);
        ++accepted_;
      }
    }
  });
}

SilentListener::~SilentListener() {
  stop_ = true;
  // The thread is joined before clients_ is walked, so nothing is appended to it during the loop.
  thread_.join();
  for (const int client : clients_) {
    ::close(client);
  }
  ::close(fd_);
}

DripServer::DripServer(std::string head, std::string drip, std::chrono::milliseconds interval)
    : head_(std::move(head)), drip_(std::move(drip)), interval_(interval) {
  fd_ = listenLoopback(port_);
  thread_ = std::thread([this] {
    while (!stop_) {
      const int client = acceptSoon(fd_);
      if (client >= 0) {
        // Connections are served one at a time on the accept thread. A second client waits in the
        // backlog until the first leaves or the server stops.
        serve(client);
        ::close(client);
      }
    }
  });
}

DripServer::~DripServer() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void DripServer::serve(int client) {
  std::string request;
  // Reads until the blank line that ends an HTTP request head; the rest of the request is ignored.
  // A client that closes first gets nothing.
  while (!stop_ && request.find("\r\n\r\n") == std::string::npos) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) {
      continue;
    }
    char buffer[4096];
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) {
      return;
    }
    request.append(buffer, static_cast<std::size_t>(n));
  }
  if (stop_ || !sendAll(client, head_.data(), head_.size())) {
    return;
  }
  // The first drip comes one interval after the head. next advances by one interval each time, so
  // sends keep the schedule, e.g. at 100, 200 and 300 ms for 100 ms, even if one send is late.
  auto next = std::chrono::steady_clock::now() + interval_;
  while (!stop_) {
    if (std::chrono::steady_clock::now() < next) {
      // Sleeping in 10 ms steps lets stop_ end a long interval quickly.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!sendAll(client, drip_.data(), drip_.size())) {
      return;
    }
    next += interval_;
  }
}

ConnectProxy::ConnectProxy() {
  fd_ = listenLoopback(port_);
  thread_ = std::thread([this] {
    while (!stop_) {
      const int client = acceptSoon(fd_);
      if (client >= 0) {
        const std::lock_guard lock(mutex_);
        // Each connection gets its own worker, so a tunnel left open does not hold up later
        // connects.
        workers_.emplace_back([this, client] { serve(client); });
      }
    }
  });
}

ConnectProxy::~ConnectProxy() {
  stop_ = true;
  // The accept thread is joined first, so no worker is added while workers_ is walked.
  thread_.join();
  for (auto& worker : workers_) {
    worker.join();
  }
  ::close(fd_);
}

std::string ConnectProxy::url(const std::string& userInfo) const {
  return "http://" + (userInfo.empty() ? "" : userInfo + "@") +
         "127.0.0.1:" + std::to_string(port_);
}

std::vector<ProxyRequest> ConnectProxy::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void ConnectProxy::serve(int client) {
  // Read the request head.
  std::string head;
  char buffer[16384];
  // The head is capped at 64 KiB. A longer head, or one cut off by stop_, is closed below with no
  // reply.
  while (!stop_ && head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) {
      continue;
    }
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ::close(client);
      return;
    }
    head.append(buffer, static_cast<std::size_t>(n));
  }
  const auto headEnd = head.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    ::close(client);
    return;
  }
  ProxyRequest request;
  std::size_t lineStart = 0;
  // Walks the CRLF-terminated lines up to the one ending at headEnd. The first is the request
  // line. Later ones are split at their first ':', with leading spaces trimmed from the value, and
  // a repeated header keeps its last value.
  for (std::size_t lineEnd; (lineEnd = head.find("\r\n", lineStart)) <= headEnd;
       lineStart = lineEnd + 2) {
    const std::string line = head.substr(lineStart, lineEnd - lineStart);
    if (lineStart == 0) {
      request.requestLine = line;
      continue;
    }
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers[asciiLower(line.substr(0, colon))] = value;
    }
  }
  const bool isConnect = request.requestLine.rfind("CONNECT ", 0) == 0;
  if (isConnect) {
    const auto end = request.requestLine.find(' ', 8);
    request.target = request.requestLine.substr(8, end - 8);
  }
  {
    const std::lock_guard lock(mutex_);
    // Requests are recorded before any answer, so refused and non-CONNECT requests also appear in
    // requests().
    requests_.push_back(request);
  }
  const auto reply = [&](int status) {
    const std::string text = "HTTP/1.1 " + std::to_string(status) + " Proxy says no\r\n" +
                             "Content-Length: 0\r\nConnection: close\r\n\r\n";
    sendAll(client, text.data(), text.size());
    ::close(client);
  };
  if (!isConnect) {
    reply(405);
    return;
  }
  // refuseStatus_ is atomic, so refuseWith() may be called while workers are serving.
  if (refuseStatus_ != 0) {
    reply(refuseStatus_);
    return;
  }
  // rfind takes the last colon, so the port is whatever follows it.
  const auto colon = request.target.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  const std::string host = request.target.substr(0, colon);
  const int port = std::atoi(request.target.c_str() + colon + 1);
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // Only a numeric IPv4 target whose top byte is 127 is dialled. Any other target, or a failed
  // connect, gets 502.
  if (colon == std::string::npos || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      (addr.sin_addr.s_addr & htonl(0xFF000000)) != htonl(0x7F000000) ||
      ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(upstream);
    reply(502);
    return;
  }
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  bool open = sendAll(client, established.data(), established.size());
  // Bytes the client sent after the request head go upstream first.
  const std::string early = head.substr(headEnd + 4);
  open = open && sendAll(upstream, early.data(), early.size());
  while (open && !stop_) {
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (::poll(fds, 2, 50) <= 0) {
      continue;
    }
    for (int i = 0; i < 2 && open; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      // Whatever arrives on one side is copied to the other. End of stream, an error or a failed
      // send on either side ends the tunnel, and both sockets are closed.
      open = n > 0 && sendAll(fds[1 - i].fd, buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(upstream);
  ::close(client);
}

int pickFreePort() {
  int port = 0;
  ::close(listenLoopback(port));
  return port;
}

bool waitForListener(int port, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // Each try uses a new socket and closes it. Tries repeat every 20 ms until the deadline, e.g.
    // at most about 250 tries in 5000 ms.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace netcheck::testing
