/*
 * Sends one state datagram to the socket named by NOTIFY_SOCKET, opening a new socket for each
 * call and closing it after, so calls share no state.
 */
#include "collector/service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace netcheck {

bool notifyServiceManager(std::string_view state) {
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  sockaddr_un address{};
  const std::size_t length = socketPath == nullptr ? 0 : std::strlen(socketPath);
  // Refused when too short, or too long to leave a zeroed byte at the end of sun_path.
  if (length < 2 || length >= sizeof address.sun_path ||
      (socketPath[0] != '/' && socketPath[0] != '@')) {
    return false;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath, length);
  if (address.sun_path[0] == '@') {
    address.sun_path[0] = '\0';  // the abstract namespace
  }
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  // The length counts only the name's bytes, since an abstract address would otherwise take the
  // trailing zeros as part of its name.
  const auto addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const auto sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&address), addressLength);
  close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

}  // namespace netcheck
