/*
 * Probes how a server answers a request before or while its body arrives, over a raw loopback
 * socket. connectLoopback gives a blocking socket whose reads time out, and sendUntilAnswered
 * sends the head, feeds the body in pieces between checks for a reply, then reads until the server
 * closes or the read limit passes.
 */
#include "testing/common/raw_http.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace netcheck::testing {

int connectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval readLimit{5, 0};
  // The receive limit lets the read loop below end with EAGAIN instead of blocking when the server
  // never closes.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &readLimit, sizeof readLimit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

EarlyReply sendUntilAnswered(int port, const std::string& head, const std::string& body,
                             std::chrono::milliseconds headPause) {
  EarlyReply out;
  const auto started = std::chrono::steady_clock::now();
  const int fd = connectLoopback(port);
  if (fd < 0) {
    return out;
  }
  send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  constexpr std::size_t kPiece = 4096;
  int wait = static_cast<int>(headPause.count());
  while (out.bodySent < body.size()) {
    pollfd answered{fd, POLLIN, 0};
    // std::exchange gives headPause to the first poll only; later polls use 0 and just check
    // without waiting.
    if (poll(&answered, 1, std::exchange(wait, 0)) > 0) {
      break;
    }
    const std::size_t n = std::min(kPiece, body.size() - out.bodySent);
    const ssize_t sent = send(fd, body.data() + out.bodySent, n, MSG_NOSIGNAL);
    if (sent <= 0) {
      break;
    }
    out.bodySent += static_cast<std::size_t>(sent);
  }
  pollfd answered{fd, POLLIN, 0};
  if (poll(&answered, 1, 5000) > 0) {
    char chunk[4096];
    ssize_t n = 0;
    while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0) {
      if (out.text.empty()) {
        out.firstByte = std::chrono::steady_clock::now() - started;
      }
      out.text.append(chunk, static_cast<std::size_t>(n));
    }
    // recv returning 0 is an orderly close; any error other than the timeout, such as a reset,
    // also counts as closed.
    out.closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    out.closedAfter = std::chrono::steady_clock::now() - started;
  }
  close(fd);
  return out;
}

}  // namespace netcheck::testing
