/*
 * curl's socket hooks: a socket opened with the family, type and protocol curl asks for, and a
 * peer check through getpeername.
 */
#include <sys/socket.h>

#include "agent/platform/curl_sockets.h"

namespace netcheck {

curl_socket_t openCurlSocket(const curl_sockaddr& address) {
  return socket(address.family, address.socktype, address.protocol);
}

bool socketHasPeer(curl_socket_t fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

}  // namespace netcheck
