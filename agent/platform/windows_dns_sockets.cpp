// c-ares's bound UDP sockets and its wait loop, on Winsock.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/platform/dns_sockets.h"
#include "agent/platform/windows_system.h"
// clang-format off
#include <iphlpapi.h>
// clang-format on

// c-ares declares this structure only by name on Windows and defines it as below itself.
struct iovec {
  void* iov_base;
  size_t iov_len;
};

namespace netcheck {
namespace {

// FIONBIO is an unsigned expression; ioctlsocket takes its command as a long.
const long kNonBlocking = static_cast<long>(FIONBIO);

ares_socket_t openSocket(int /*family*/, int type, int /*protocol*/, void* data) {
  const auto* server = static_cast<const DnsServer*>(data);
  if (type != SOCK_DGRAM || !winsockReady()) {
    WSASetLastError(WSAEPROTONOSUPPORT);
    return ARES_SOCKET_BAD;
  }
  const SOCKET socket = ::WSASocketW(server->node.family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                     WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) {
    return ARES_SOCKET_BAD;
  }
  // c-ares leaves every socket option to the owner of the socket functions.
  u_long nonBlocking = 1;
  if (::ioctlsocket(socket, kNonBlocking, &nonBlocking) != 0) {
    ::closesocket(socket);
    return ARES_SOCKET_BAD;
  }
  return socket;
}

int closeSocket(ares_socket_t socket, void* /*data*/) {
  return ::closesocket(socket);
}

int connectSocket(ares_socket_t socket, const sockaddr* /*address*/, ares_socklen_t /*length*/,
                  void* data) {
  const auto* server = static_cast<const DnsServer*>(data);
  sockaddr_storage address{};
  int length = 0;
  if (server->node.family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&address);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<u_short>(server->node.udp_port));
    std::memcpy(&sin->sin_addr, &server->node.addr.addr4, 4);
    length = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&address);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<u_short>(server->node.udp_port));
    std::memcpy(&sin6->sin6_addr, &server->node.addr.addr6, 16);
    sin6->sin6_scope_id = server->scopeId;
    length = sizeof(sockaddr_in6);
  }
  return ::connect(socket, reinterpret_cast<const sockaddr*>(&address), length);
}

ares_ssize_t receiveFrom(ares_socket_t socket, void* buffer, size_t length, int flags,
                         sockaddr* address, ares_socklen_t* addressLength, void* /*data*/) {
  return ::recvfrom(socket, static_cast<char*>(buffer), static_cast<int>(length), flags, address,
                    addressLength);
}

ares_ssize_t sendVector(ares_socket_t socket, const iovec* parts, int count, void* /*data*/) {
  std::vector<WSABUF> buffers(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    buffers[i].buf = static_cast<char*>(parts[i].iov_base);
    buffers[i].len = static_cast<ULONG>(parts[i].iov_len);
  }
  DWORD sent = 0;
  if (::WSASend(socket, buffers.data(), static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) !=
      0) {
    return -1;
  }
  return static_cast<ares_ssize_t>(sent);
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
    WSAPOLLFD fds[ARES_GETSOCK_MAXNUM];
    ULONG count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const bool readable = ARES_GETSOCK_READABLE(bits, i);
      const bool writable = ARES_GETSOCK_WRITABLE(bits, i);
      if (!readable && !writable) {
        continue;
      }
      fds[count].fd = sockets[i];
      fds[count].events =
          static_cast<SHORT>((readable ? POLLRDNORM : 0) | (writable ? POLLWRNORM : 0));
      fds[count].revents = 0;
      ++count;
    }
    timeval wait{};
    const timeval* next = ares_timeout(channel, nullptr, &wait);
    if (count == 0 && next == nullptr) {
      ares_cancel(channel);  // nothing left to wait for: cannot happen with queries pending
      break;
    }
    const INT timeoutMs =
        next == nullptr ? -1 : static_cast<INT>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
    int ready = 0;
    if (count == 0) {
      Sleep(static_cast<DWORD>(timeoutMs));  // WSAPoll wants at least one socket
    } else {
      ready = ::WSAPoll(fds, count, timeoutMs);
    }
    if (ready < 0) {
      ares_cancel(channel);
      break;
    }
    if (ready == 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (ULONG i = 0; i < count; ++i) {
      const bool readable = (fds[i].revents & (POLLRDNORM | POLLERR | POLLHUP)) != 0;
      const bool writable = (fds[i].revents & POLLWRNORM) != 0;
      if (readable || writable) {
        ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD,
                        writable ? fds[i].fd : ARES_SOCKET_BAD);
      }
    }
  }
}

}  // namespace netcheck
