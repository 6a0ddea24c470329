// c-ares's bound UDP sockets and its wait loop, on Winsock.
#include <cerrno>
#include <cstring>
#include <vector>

#include "agent/platform/dns_channel_loop.h"
#include "agent/platform/dns_sockets.h"
#include "agent/platform/windows_system.h"
// clang-format off
#include <iphlpapi.h>
// clang-format on

// c-ares declares this structure only by name on Windows and defines it as below itself.
struct iovec {
  // sendVector reads c-ares's buffers through these two fields, so their order and types must stay
  // as they are.
  void* iov_base;
  size_t iov_len;
};

namespace netcheck {
namespace {

// FIONBIO is an unsigned expression; ioctlsocket takes its command as a long.
const long kNonBlocking = static_cast<long>(FIONBIO);

// Opens the socket with the family of the server passed as data, not the one c-ares names. Any
// request that is not for datagrams, and any Winsock start-up failure, is refused with
// WSAEPROTONOSUPPORT.
ares_socket_t openSocket(int /*family*/, int type, int /*protocol*/, void* data) {
  const auto* server = static_cast<const DnsServer*>(data);
  if (type != SOCK_DGRAM || !winsockReady()) {
    WSASetLastError(WSAEPROTONOSUPPORT);
    return ARES_SOCKET_BAD;
  }
  // The handle is not inherited by child processes; there is no overlapped flag because these
  // sockets are only polled through WSAPoll.
  const SOCKET socket = ::WSASocketW(server->node.family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                     WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) {
    return ARES_SOCKET_BAD;
  }
  // c-ares leaves every socket option to the owner of the socket functions.
  u_long nonBlocking = 1;
  // c-ares never receives a handle when this fails, so the socket has to be closed here.
  if (::ioctlsocket(socket, kNonBlocking, &nonBlocking) != 0) {
    ::closesocket(socket);
    return ARES_SOCKET_BAD;
  }
  return socket;
}

int closeSocket(ares_socket_t socket, void* /*data*/) {
  return ::closesocket(socket);
}

// Connects to the server held in data rather than to the address c-ares passes, using the server's
// UDP port and, for IPv6, its scopeId; for example, an IPv4 server on port 53 yields a sockaddr_in
// of that length.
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
  // Passes straight through to recvfrom; the length is narrowed to int because Winsock requires
  // it.
  return ::recvfrom(socket, static_cast<char*>(buffer), static_cast<int>(length), flags, address,
                    addressLength);
}

// Copies each iovec into a WSABUF and sends them all with one WSASend call. Returns the byte count
// sent, or -1 on failure.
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

// Listed in the field order of ares_socket_functions: open, close, connect, receive, send.
constexpr ares_socket_functions kSocketFunctions = {openSocket, closeSocket, connectSocket,
                                                    receiveFrom, sendVector};

}  // namespace

std::optional<unsigned> zoneIndex(const std::string& zone) {
  // Looks up the interface's index with if_nametoindex and leaves judging the result to
  // zoneIndexOf.
  return zoneIndexOf(zone, if_nametoindex(zone.c_str()));
}

const ares_socket_functions& boundSocketFunctions() {
  return kSocketFunctions;
}

void runChannel(ares_channel channel, const std::function<bool()>& done) {
  // Adapts WSAPoll to the loop's wait signature; with no sockets it sleeps out the whole timeout
  // and reports nothing ready.
  const auto wait = [](WSAPOLLFD* fds, unsigned count, int timeoutMs) {
    if (count == 0) {
      Sleep(static_cast<DWORD>(timeoutMs));  // WSAPoll wants at least one socket
      return 0;
    }
    return ::WSAPoll(fds, count, timeoutMs);
  };
  runChannelLoop<WSAPOLLFD>(channel, done, wait,
                            PollFlags{POLLRDNORM, POLLWRNORM, POLLRDNORM | POLLERR | POLLHUP});
}

}  // namespace netcheck
