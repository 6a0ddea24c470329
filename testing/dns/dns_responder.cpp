/*
 * A scripted DNS server for tests, listening on UDP and TCP at one port, with a second UDP socket
 * on another port for replies sent from elsewhere. start binds the sockets and launches a thread
 * running run(), which polls a self-pipe and the two listening sockets. Each parsed query goes
 * through answer(), which logs it under the mutex with an attempt count and asks the script for
 * the replies. The destructor writes to the pipe to stop the thread, joins it and closes each
 * descriptor; queries() copies the log under the same lock.
 */
#include "testing/dns/dns_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/netaddr/netaddr.h"

namespace netcheck::testing {
namespace {

// sockaddr_storage fits either family; length tells bind and sendto how much of it to read.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// IPv4 is tried before IPv6; text that is neither gives nothing. `port` is in host order and
// converted here.
std::optional<Address> makeAddress(const std::string& text, std::uint16_t port) {
  Address out;
  if (const auto v4 = parseIPv4(text)) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, v4->data(), 4);
    out.length = sizeof(sockaddr_in);
    return out;
  }
  if (const auto v6 = parseIPv6(text)) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, v6->data(), 16);
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  return std::nullopt;
}

// On failure writes a reason through `error`, which must not be null, and closes any socket it
// opened.
int openBound(const Address& address, int type, std::string* error) {
  const int fd = ::socket(address.storage.ss_family, type, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  const int one = 1;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // V6ONLY keeps an IPv6 socket from also taking IPv4 traffic on its port.
  if (address.storage.ss_family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  }
  // Lets the TCP socket bind a port still held in TIME_WAIT by an earlier connection.
  if (type == SOCK_STREAM) {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
    *error = std::string("bind: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads the port back, which is how a kernel-chosen port (port 0) becomes known.
std::uint16_t boundPort(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  if (storage.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Loops over short reads; false on close, error, or the receive limit set by serveTcp.
bool readFull(int fd, std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n <= 0) {
      return false;
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::unique_ptr<DnsResponder> DnsResponder::start(const std::string& address, std::uint16_t port,
                                                  DnsScript script, std::string* error) {
  std::string ignored;
  // With no caller string, errors go to a local, so `why` can always be written.
  std::string& why = error != nullptr ? *error : ignored;
  std::unique_ptr<DnsResponder> responder(new DnsResponder());
  responder->script_ = std::move(script);
  // With a kernel port, UDP picks it and TCP must get the same one; retry on a clash.
  for (int attempt = 0; attempt < 50 && responder->tcp_ < 0; ++attempt) {
    // Drops the UDP socket of an earlier attempt whose TCP bind clashed.
    closeFd(responder->udp_);
    const auto udp_address = makeAddress(address, port);
    if (!udp_address) {
      why = "not an IP address: " + address;
      return nullptr;
    }
    responder->udp_ = openBound(*udp_address, SOCK_DGRAM, &why);
    if (responder->udp_ < 0) {
      return nullptr;
    }
    responder->port_ = boundPort(responder->udp_);
    // TCP asks for the UDP socket's port; the address text already parsed above, so the
    // dereference holds.
    responder->tcp_ = openBound(*makeAddress(address, responder->port_), SOCK_STREAM, &why);
    // A fixed port has no alternative, so a clash ends here; with port 0 the loop tries a fresh
    // kernel port, up to 50 times.
    if (responder->tcp_ < 0 && port != 0) {
      return nullptr;
    }
  }
  if (responder->tcp_ < 0) {
    return nullptr;
  }
  // Port 0 gives it a port of its own, used for replies marked from_other_port.
  responder->other_udp_ = openBound(*makeAddress(address, 0), SOCK_DGRAM, &why);
  if (responder->other_udp_ < 0 || ::pipe(responder->wake_) != 0) {
    return nullptr;
  }
  // The thread gets a raw pointer; it stays valid because the destructor joins before any member
  // goes.
  responder->thread_ = std::thread([r = responder.get()] { r->run(); });
  return responder;
}

DnsResponder::~DnsResponder() {
  if (thread_.joinable()) {
    const char stop = 0;
    // Any byte in the pipe makes poll report wake_[0], and run() returns.
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &stop, 1);
    thread_.join();
  }
  closeFd(udp_);
  closeFd(other_udp_);
  closeFd(tcp_);
  closeFd(wake_[0]);
  closeFd(wake_[1]);
}

std::vector<ReceivedQuery> DnsResponder::queries() const {
  const std::lock_guard lock(mutex_);
  return queries_;
}

void DnsResponder::run() {
  while (true) {
    // other_udp_ is not polled, so anything sent to it is never read.
    pollfd fds[3] = {{wake_[0], POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // The pipe is checked first, so a stop request wins over pending queries.
    if (fds[0].revents != 0) {
      return;
    }
    if (fds[1].revents != 0) {
      serveUdp();
    }
    if (fds[2].revents != 0) {
      serveTcp();
    }
  }
}

std::vector<ScriptedReply> DnsResponder::answer(const DnsQuery& query, bool over_tcp) {
  // attempt starts at 1 and rises by one for each earlier query with the same name and type over
  // either transport: a second A query for a name gets 2.
  ReceivedQuery received{query, over_tcp, 1};
  {
    const std::lock_guard lock(mutex_);
    for (const auto& earlier : queries_) {
      if (earlier.query.name == query.name && earlier.query.type == query.type) {
        ++received.attempt;
      }
    }
    queries_.push_back(received);
  }
  // The script runs after the lock is released, so it may call queries(); with no script there is
  // no reply and the client hears nothing.
  return script_ ? script_(received) : std::vector<ScriptedReply>{};
}

void DnsResponder::serveUdp() {
  // 65536 bytes holds any UDP payload.
  std::uint8_t buffer[65536];
  sockaddr_storage peer{};
  socklen_t peer_length = sizeof(peer);
  const ssize_t n =
      ::recvfrom(udp_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&peer), &peer_length);
  if (n <= 0) {
    return;
  }
  const auto query = parseDnsQuery({buffer, static_cast<std::size_t>(n)});
  if (!query) {
    return;
  }
  for (const auto& reply : answer(*query, false)) {
    // Replies go to the asking peer in order, from the main or the other port as each reply says;
    // an empty list sends nothing.
    const int fd = reply.from_other_port ? other_udp_ : udp_;
    ::sendto(fd, reply.packet.data(), reply.packet.size(), 0,
             reinterpret_cast<const sockaddr*>(&peer), peer_length);
  }
}

// One query per connection, served in place: enough for a test that checks that none arrives
// and for a client that falls back to TCP.
void DnsResponder::serveTcp() {
  const int fd = ::accept(tcp_, nullptr, nullptr);
  if (fd < 0) {
    return;
  }
  // Counts every accepted connection, including ones whose query never arrives or fails to parse.
  ++tcp_connections_;
  // A one-second limit keeps a client that connects but sends nothing from stalling the thread for
  // more than about a second per read.
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  std::uint8_t length[2];
  if (readFull(fd, length, 2)) {
    // DNS over TCP puts a two-byte big-endian length before each message.
    std::vector<std::uint8_t> message(static_cast<std::size_t>((length[0] << 8) | length[1]));
    if (readFull(fd, message.data(), message.size())) {
      if (const auto query = parseDnsQuery(message)) {
        for (const auto& reply : answer(*query, true)) {
          // Each reply gets its own length prefix, so several replies can be sent back to back on
          // one connection.
          std::vector<std::uint8_t> framed{static_cast<std::uint8_t>(reply.packet.size() >> 8),
                                           static_cast<std::uint8_t>(reply.packet.size() & 0xff)};
          framed.insert(framed.end(), reply.packet.begin(), reply.packet.end());
          [[maybe_unused]] const ssize_t sent = ::send(fd, framed.data(), framed.size(), 0);
        }
      }
    }
  }
  ::close(fd);
}

}  // namespace netcheck::testing
