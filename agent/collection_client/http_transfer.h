#pragma once

// One request of an exchange as libcurl runs it: the state its callbacks share, the callbacks
// themselves, and the time limits they enforce. Used by http_client.cpp only.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/collection_client/http_client.h"

namespace netcheck {

using HttpClock = std::chrono::steady_clock;

// A redirect reply's body is dropped, but its first bytes are kept in case libcurl finds no
// address to follow and the reply turns out to be the final one after all.
constexpr std::size_t kMaxRedirectBody = std::size_t{64} * 1024;

// The status code of an HTTP status line ("HTTP/1.1 200 OK\r\n", "HTTP/2 204 \r\n"): the three
// digits after the first blank, followed by a blank, CR, LF or the end of the bytes. 0 when the
// line has no such code. Reads only the bytes of line, which need not end in a NUL.
long parseStatusCode(std::string_view line);

enum class ReplyKind {
  kNone,      // no reply headers complete yet
  kRedirect,  // a redirect status with a Location: followed unless libcurl finds no address
  kFinal,     // the reply that ends the chain; onReply has been called
};

struct Transfer {
  CURL* easy = nullptr;
  const HttpRequest* request = nullptr;
  HttpLimits limits;
  HttpClock::time_point start;
  // When the chain's first connection stood; the after-connect limit counts from there.
  std::optional<HttpClock::time_point> chainConnectedAt;
  // The library has no call for "connection stands": the progress callback looks for it.
  bool pollConnection = false;

  // The header block in progress.
  bool inHeaderBlock = false;
  long blockStatus = 0;
  bool blockHasLocation = false;

  // The reply whose header block completed.
  ReplyKind reply = ReplyKind::kNone;
  long status = 0;
  bool wanted = false;   // the final reply's body goes to onBody
  bool stopped = false;  // we ended the reading ourselves
  std::string redirectBody;

  // Connection set-up: sockets opened for this request, watched for the end of the TCP connect.
  // A socket closed meanwhile (a lost connect race) fails getpeername like one still connecting.
  bool connected = false;
  std::vector<curl_socket_t> sockets;
  std::optional<HttpClock::time_point> tcpConnectedAt;

  // Stall detection once connected: bytes moved so far and when that count last grew.
  curl_off_t moved = 0;
  curl_off_t headerBytes = 0;
  HttpClock::time_point lastProgress;

  // For an https request: the host whose certificate the agent checks itself once the connection
  // stands, where the system asks it to (agent/platform/tls_trust.h).
  std::string tlsHost;

  // Why we aborted the request, in libcurl's words for the same kind of failure.
  std::string abortReason;

  // Makes this the final reply: calls onReply and records whether the body is wanted.
  void becomeFinal(long finalStatus);
};

// libcurl callbacks; the user pointer is the Transfer.
size_t transferHeader(char* data, size_t size, size_t count, void* user);
size_t transferBody(char* data, size_t size, size_t count, void* user);
int transferConnected(void* user, char* primaryIp, char* localIp, int primaryPort, int localPort);
int transferProgress(void* user, curl_off_t downloadTotal, curl_off_t downloaded,
                     curl_off_t uploadTotal, curl_off_t uploaded);
curl_socket_t transferOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address);

}  // namespace netcheck
