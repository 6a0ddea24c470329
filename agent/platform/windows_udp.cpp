/*
 * Finds the local IPv4 address the system would use to reach a peer. It connects a UDP socket to
 * the peer, which only picks a route, then reads the bound source address back with getsockname.
 */
#include <cstring>

#include "agent/platform/udp.h"
#include "agent/platform/windows_system.h"

namespace netcheck {

std::optional<IPv4Bytes> localAddressTowards(const IPv4Bytes& peerAddress, std::uint16_t port) {
  // Winsock must be started before any socket call; without it no address is reported.
  if (!winsockReady()) {
    return std::nullopt;
  }
  const SOCKET socket =
      ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) {
    return std::nullopt;
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  std::memcpy(&peer.sin_addr, peerAddress.data(), peerAddress.size());
  std::optional<IPv4Bytes> result;
  sockaddr_in local{};
  // getsockname both reads and writes length; a result shorter than sockaddr_in or not AF_INET
  // yields no address.
  int length = sizeof local;
  // As on the other systems: connecting a UDP socket sends nothing.
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0 &&
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
      length >= static_cast<int>(sizeof local) && local.sin_family == AF_INET) {
    IPv4Bytes address{};
    std::memcpy(address.data(), &local.sin_addr, address.size());
    result = address;
  }
  ::closesocket(socket);
  return result;
}

}  // namespace netcheck
