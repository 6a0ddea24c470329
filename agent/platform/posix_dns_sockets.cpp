/*
 * c-ares socket functions that tie each socket to one DnsServer given as user data. openSocket
 * makes a nonblocking, close-on-exec UDP socket of the server's family. connectSocket ignores the
 * address c-ares passes and connects to the server's own address, port and IPv6 scope. Reads and
 * writes go straight to recvfrom and writev. runChannel drives a channel with poll through
 * runChannelLoop until done returns true, and zoneIndex turns an interface name into its index by
 * if_nametoindex.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/platform/dns_channel_loop.h"
#include "agent/platform/dns_sockets.h"

namespace netcheck {
namespace {

ares_socket_t openSocket(int /*family*/, int type, int /*protocol*/, void* data) {
  const auto* server = static_cast<const DnsServer*>(data);
  // Only UDP is served: a request for any other socket type fails with EPROTONOSUPPORT.
  if (type != SOCK_DGRAM) {
    errno = EPROTONOSUPPORT;
    return ARES_SOCKET_BAD;
  }
  const int fd = ::socket(server->node.family, SOCK_DGRAM, 0);
  if (fd < 0) {
    return ARES_SOCKET_BAD;
  }
  // c-ares leaves every socket option to the owner of the socket functions.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ||
      ::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
    // errno is kept across close, so the caller sees why fcntl failed, not the result of close.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ARES_SOCKET_BAD;
  }
  return fd;
}

int closeSocket(ares_socket_t fd, void* /*data*/) {
  return ::close(fd);
}

// The address c-ares passes is not used; the socket is connected to the one server bound to it.
int connectSocket(ares_socket_t fd, const sockaddr* /*address*/, ares_socklen_t /*length*/,
                  void* data) {
  const auto* server = static_cast<const DnsServer*>(data);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (server->node.family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&address);
    sin->sin_family = AF_INET;
    // The server's port goes into network byte order.
    sin->sin_port = htons(static_cast<std::uint16_t>(server->node.udp_port));
    std::memcpy(&sin->sin_addr, &server->node.addr.addr4, 4);
    length = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&address);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<std::uint16_t>(server->node.udp_port));
    std::memcpy(&sin6->sin6_addr, &server->node.addr.addr6, 16);
    // The server's scopeId becomes the scope, so an address such as a link-local one reaches the
    // right interface.
    sin6->sin6_scope_id = server->scopeId;
    length = sizeof(sockaddr_in6);
  }
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
}

ares_ssize_t receiveFrom(ares_socket_t fd, void* buffer, size_t length, int flags,
                         sockaddr* address, ares_socklen_t* address_length, void* /*data*/) {
  return ::recvfrom(fd, buffer, length, flags, address, address_length);
}

ares_ssize_t sendVector(ares_socket_t fd, const iovec* parts, int count, void* /*data*/) {
  return ::writev(fd, parts, count);
}

constexpr ares_socket_functions kSocketFunctions = {openSocket, closeSocket, connectSocket,
                                                    receiveFrom, sendVector};

}  // namespace

std::optional<unsigned> zoneIndex(const std::string& zone) {
  return zoneIndexOf(zone, if_nametoindex(zone.c_str()));
}

const ares_socket_functions& boundSocketFunctions() {
  return kSocketFunctions;
}

void runChannel(ares_channel channel, const std::function<bool()>& done) {
  // poll is retried after EINTR; any other error, a timeout (0) or a ready count is returned as it
  // is.
  const auto wait = [](pollfd* fds, unsigned count, int timeoutMs) {
    for (;;) {
      const int ready = ::poll(fds, count, timeoutMs);
      if (ready >= 0 || errno != EINTR) {
        return ready;
      }
    }
  };
  runChannelLoop<pollfd>(channel, done, wait,
                         PollFlags{POLLIN, POLLOUT, POLLIN | POLLERR | POLLHUP});
}

}  // namespace netcheck
