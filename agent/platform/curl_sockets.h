#pragma once

#include <curl/curl.h>

namespace netcheck {

// The sockets of the HTTP client, opened and looked at by the system's own calls.

// A socket as curl asks for one (CURLOPT_OPENSOCKETFUNCTION); CURL_SOCKET_BAD when the system
// refuses.
curl_socket_t openCurlSocket(const curl_sockaddr& address);

// Whether the socket has a peer: its connect has completed.
bool socketHasPeer(curl_socket_t socket);

}  // namespace netcheck
