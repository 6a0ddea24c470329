/*
 * Finds the local IPv4 address that the system would use to reach a peer. It connects a
 * short-lived UDP socket to the peer and reads the socket's own address back with getsockname.
 * openUdpSocket supplies that socket with close-on-exec set, and a FileDescriptor holds it for the
 * whole call.
 */
#include "agent/platform/udp.h"

#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/platform/file_descriptor.h"

namespace netcheck {
namespace {

// A UDP socket that no child process inherits (macOS has no SOCK_CLOEXEC).
int openUdpSocket() {
#ifdef SOCK_CLOEXEC
  return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
#else
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  return fd;
#endif
}

}  // namespace

std::optional<IPv4Bytes> localAddressTowards(const IPv4Bytes& peerAddress, std::uint16_t port) {
  const FileDescriptor socket(openUdpSocket());
  if (socket.get() < 0) {
    return std::nullopt;
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  // htons puts the port in network order; for example, 53 becomes the bytes 00 35.
  peer.sin_port = htons(port);
  // Copies the bytes as given, so peerAddress must already be in network order.
  std::memcpy(&peer.sin_addr, peerAddress.data(), peerAddress.size());
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    return std::nullopt;
  }
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // A shorter result, or one of another family, counts as failure and not as an address.
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      length < sizeof local || local.sin_family != AF_INET) {
    return std::nullopt;
  }
  IPv4Bytes address{};
  std::memcpy(address.data(), &local.sin_addr, address.size());
  return address;
}

}  // namespace netcheck
