#include "agent/platform/curl_sockets.h"
#include "agent/platform/windows_system.h"

namespace netcheck {

curl_socket_t openCurlSocket(const curl_sockaddr& address) {
  // Not inherited by child processes, as on the other systems.
  return ::WSASocketW(address.family, address.socktype, address.protocol, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

bool socketHasPeer(curl_socket_t socket) {
  sockaddr_storage peer{};
  int length = sizeof peer;
  return ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

}  // namespace netcheck
