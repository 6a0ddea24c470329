#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agent/platform/dns_sockets.h"

namespace netcheck {
namespace {

ares_socket_t openSocket(int /*family*/, int type, int /*protocol*/, void* data) {
  const auto* server = static_cast<const DnsServer*>(data);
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

int connectSocket(ares_socket_t fd, const sockaddr* /*address*/, ares_socklen_t /*length*/,
                  void* data) {
  const auto* server = static_cast<const DnsServer*>(data);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (server->node.family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&address);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<std::uint16_t>(server->node.udp_port));
    std::memcpy(&sin->sin_addr, &server->node.addr.addr4, 4);
    length = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&address);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<std::uint16_t>(server->node.udp_port));
    std::memcpy(&sin6->sin6_addr, &server->node.addr.addr6, 16);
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
  if (const unsigned index = if_nametoindex(zone.c_str()); index != 0) {
    return index;
  }
  // A numeric zone is an interface index.
  char* end = nullptr;
  const unsigned long value = std::strtoul(zone.c_str(), &end, 10);
  if (!zone.empty() && *end == '\0' && zone[0] >= '0' && zone[0] <= '9' && value != 0 &&
      value <= 0xffffffffUL) {
    return static_cast<unsigned>(value);
  }
  return std::nullopt;
}

const ares_socket_functions& boundSocketFunctions() {
  return kSocketFunctions;
}

void runChannel(ares_channel channel, const std::function<bool()>& done) {
  while (!done()) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const bool readable = ARES_GETSOCK_READABLE(bits, i);
      const bool writable = ARES_GETSOCK_WRITABLE(bits, i);
      if (!readable && !writable) {
        continue;
      }
      fds[count].fd = sockets[i];
      fds[count].events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
      fds[count].revents = 0;
      ++count;
    }
    timeval wait{};
    const timeval* next = ares_timeout(channel, nullptr, &wait);
    if (count == 0 && next == nullptr) {
      ares_cancel(channel);  // nothing left to wait for: cannot happen with queries pending
      break;
    }
    const int timeout_ms =
        next == nullptr ? -1 : static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
    const int ready = ::poll(fds, count, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      ares_cancel(channel);
      break;
    }
    if (ready == 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (fds[i].revents & POLLOUT) != 0;
      if (readable || writable) {
        ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD,
                        writable ? fds[i].fd : ARES_SOCKET_BAD);
      }
    }
  }
}

}  // namespace netcheck
