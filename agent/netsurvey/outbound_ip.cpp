#include "agent/netsurvey/outbound_ip.h"

#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/build_settings.h"
#include "agent/netsurvey/file_descriptor.h"
#include "common/netaddr/netaddr.h"

namespace netcheck {
namespace {

constexpr in_port_t kProbePort = 53;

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

std::string outboundIPFor(std::string_view probeAddress) {
  const std::optional<IPv4Bytes> probe = parseIPv4(probeAddress);
  if (!probe) {
    return {};
  }
  const FileDescriptor socket(openUdpSocket());
  if (socket.get() < 0) {
    return {};
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(kProbePort);
  std::memcpy(&peer.sin_addr, probe->data(), probe->size());
  // Connecting a UDP socket only fixes its peer: the system picks the route and the local address
  // that would be used, and no datagram leaves the machine.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    return {};
  }
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      length < sizeof local || local.sin_family != AF_INET) {
    return {};
  }
  IPv4Bytes address{};
  std::memcpy(address.data(), &local.sin_addr, address.size());
  return formatIPv4(address);
}

std::string getOutboundIP() {
  return outboundIPFor(settings::kOutboundProbeAddress);
}

}  // namespace netcheck
