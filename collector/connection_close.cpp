#include "collector/connection_close.h"

#include <dirent.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "collector/address.h"

namespace netcheck {
namespace {

std::optional<IpAddress> addressOf(const sockaddr_storage& storage, int& port) {
  if (storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    port = ntohs(in.sin_port);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in.sin_addr);
    return parseIpAddress(formatAddress(std::span(b, 4)));
  }
  if (storage.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    port = ntohs(in6.sin6_port);
    IpAddress out;
    std::memcpy(out.bytes.data(), &in6.sin6_addr, 16);
    return out;
  }
  return std::nullopt;
}

// True when fd is the TCP connection between the request's two endpoints. A live connection is
// the only socket with that pair of endpoints, and it cannot be closed meanwhile: the thread that
// owns it is the one running this handler.
bool isConnectionOf(int fd, const IpAddress& peer, int peerPort, int localPort) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) {
    return false;
  }
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  int port = 0;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return false;
  }
  const auto remote = addressOf(storage, port);
  if (!remote || !(*remote == peer) || port != peerPort) {
    return false;
  }
  length = sizeof storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return false;
  }
  return addressOf(storage, port) && port == localPort;
}

}  // namespace

void closeAfterReply(const httplib::Request& req, int listenPort) {
  if (req.ssl != nullptr) {
    // Over TLS the close_notify alert still goes out: only reading is shut.
    shutdown(SSL_get_fd(req.ssl), SHUT_RD);
    return;
  }
  const auto peer = parseIpAddress(req.remote_addr);
  if (!peer) {
    return;
  }
  auto tryFd = [&](int fd) {
    if (isConnectionOf(fd, *peer, req.remote_port, listenPort)) {
      shutdown(fd, SHUT_RD);
      return true;
    }
    return false;
  };
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.' && tryFd(std::atoi(entry->d_name))) {
        break;
      }
    }
    closedir(dir);
    return;
  }
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const auto highest = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536));
  for (int fd = 0; fd < highest; ++fd) {
    if (tryFd(fd)) {
      break;
    }
  }
}

}  // namespace netcheck
