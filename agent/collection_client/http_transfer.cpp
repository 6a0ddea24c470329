/*
 * Implements the libcurl callbacks of one request and the Transfer state they share.
 * transferHeader follows each header block to classify the reply as a redirect or the final one.
 * transferBody sends body bytes either to the kept redirect prefix or to onBody.
 * transferConnected, or polling in transferProgress, marks when the connection stands, and
 * transferProgress enforces the connect, TLS handshake, stall and after-connect limits by setting
 * abortReason and returning nonzero. transferOpenSocket records each opened socket so that
 * checkSetUp can see the TCP connect.
 */
#include "agent/collection_client/http_transfer.h"

#include <algorithm>
#include <charconv>

#include "agent/collection_client/curl_compat.h"
#include "agent/platform/curl_sockets.h"
#include "agent/platform/tls_trust.h"
#include "common/text/ascii.h"

namespace netcheck {
namespace {

// Only these statuses are followed; any other status ends the chain as final, even when it carries
// a Location header.
bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && asciiIEquals(text.substr(0, prefix.size()), prefix);
}

std::chrono::milliseconds millisecondsSince(HttpClock::time_point since,
                                            HttpClock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - since);
}

// chainConnectedAt is set only by the chain's first connection, and httpExchange carries it into
// each following request, so a redirect does not restart the after-connect clock.
void markConnected(Transfer& t, HttpClock::time_point now) {
  t.connected = true;
  t.lastProgress = now;
  if (!t.chainConnectedAt) {
    t.chainConnectedAt = now;
  }
}

// Once connected: the limit on a stalled exchange and the one on the rest of the exchange.
int checkAfterConnect(Transfer& t, HttpClock::time_point now, curl_off_t downloaded,
                      curl_off_t uploaded) {
  // Header bytes are added so that headers arriving also count as movement, not only the body and
  // upload counts.
  const curl_off_t moved = downloaded + uploaded + t.headerBytes;
  if (moved != t.moved) {
    t.moved = moved;
    t.lastProgress = now;
  } else if (t.limits.stall.count() > 0 && now - t.lastProgress > t.limits.stall) {
    t.abortReason = "Operation too slow. Less than 1 bytes/sec transferred the last " +
                    std::to_string(t.limits.stall.count()) + " seconds";
    return 1;
  }
  // markConnected has set it; were it not, the exchange would count from now.
  const HttpClock::time_point connectedAt = t.chainConnectedAt.value_or(now);
  // For example, with afterConnect 5000 ms, at 5001 ms after connecting with 1200 of a 4000-byte
  // body the reason reads "…after 5001 milliseconds with 1200 out of 4000 bytes received"; "out
  // of" is left out when the length is unknown (-1).
  if (t.limits.afterConnect.count() > 0 && now - connectedAt > t.limits.afterConnect) {
    t.abortReason = "Operation timed out after " +
                    std::to_string(millisecondsSince(connectedAt, now).count()) +
                    " milliseconds with " + std::to_string(downloaded);
    curl_off_t length = -1;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) {
      t.abortReason += " out of " + std::to_string(length);
    }
    t.abortReason += " bytes received";
    return 1;
  }
  return 0;
}

// Before the connection stands: the two set-up limits, kept apart (libcurl has one connect
// timeout covering both).
int checkSetUp(Transfer& t, HttpClock::time_point now) {
  // Once set, tcpConnectedAt stays, so the handshake limit counts from the first progress call
  // that sees a peer, which may lag the real connect.
  if (!t.tcpConnectedAt) {
    // libcurl reports the TCP connect only together with the TLS handshake, so look at the
    // sockets: one with a peer has connected.
    for (const curl_socket_t fd : t.sockets) {
      if (socketHasPeer(fd)) {
        t.tcpConnectedAt = now;
        break;
      }
    }
  }
  if (!t.tcpConnectedAt) {
    const auto elapsed = millisecondsSince(t.start, now);
    // For example, with the 30000 ms default and 30500 ms since start and no socket with a peer,
    // the request is aborted as a connect timeout.
    if (t.limits.connect.count() > 0 && elapsed > t.limits.connect) {
      t.abortReason =
          "Connection timed out after " + std::to_string(elapsed.count()) + " milliseconds";
      return 1;
    }
    return 0;
  }
  const auto sinceTcp = millisecondsSince(*t.tcpConnectedAt, now);
  if (t.limits.tlsHandshake.count() > 0 && sinceTcp > t.limits.tlsHandshake) {
    t.abortReason =
        "TLS handshake timed out after " + std::to_string(sinceTcp.count()) + " milliseconds";
    return 1;
  }
  return 0;
}

}  // namespace

// For "HTTP/1.1 200 OK\r\n" the blank is at index 8, from_chars reads 200 and stops at a blank,
// giving 200; "HTTP/1.1 2000" reads four digits and gives 0.
long parseStatusCode(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) {
    return 0;
  }
  const char* first = line.data() + space + 1;
  const char* last = line.data() + line.size();
  long code = 0;
  const auto [end, error] = std::from_chars(first, last, code);
  if (error != std::errc() || end - first != 3) {
    return 0;
  }
  if (end != last && *end != ' ' && *end != '\r' && *end != '\n') {
    return 0;
  }
  return code;
}

// With no onReply the body is always wanted.
void Transfer::becomeFinal(long finalStatus) {
  reply = ReplyKind::kFinal;
  status = finalStatus;
  wanted = !request->onReply || request->onReply(finalStatus);
}

size_t transferHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  t.headerBytes += static_cast<curl_off_t>(line.size());
  // Each status line, of an interim 1xx, a redirect or the final reply, opens a new block and
  // clears the Location flag of the previous one.
  if (line.starts_with("HTTP/")) {
    t.inHeaderBlock = true;
    t.blockStatus = parseStatusCode(line);
    t.blockHasLocation = false;
  } else if (!t.inHeaderBlock) {
    // Trailers after a chunked body: not a reply of their own.
  } else if (line == "\r\n" || line == "\n") {
    t.inHeaderBlock = false;
    // An unparsable status line gives 0, so that block never becomes a reply.
    if (t.blockStatus >= 200) {  // 1xx replies are followed by the real one
      if (isFollowedRedirect(t.blockStatus) && t.blockHasLocation) {
        t.reply = ReplyKind::kRedirect;
        t.status = t.blockStatus;
      } else {
        t.becomeFinal(t.blockStatus);
      }
    }
  } else if (startsWithIgnoreCase(line, "location:")) {
    t.blockHasLocation = true;
  }
  return size * count;
}

size_t transferBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t.reply == ReplyKind::kRedirect) {
    // Past kMaxRedirectBody nothing more is kept, but n is still returned so libcurl goes on
    // reading.
    const std::size_t keep = std::min(n, kMaxRedirectBody - t.redirectBody.size());
    t.redirectBody.append(data, keep);
    return n;
  }
  // Body bytes before any reply is classified are accepted and dropped.
  if (t.reply != ReplyKind::kFinal) {
    return n;
  }
  // Returning 0 makes libcurl end with CURLE_WRITE_ERROR, which httpExchange does not count as a
  // body failure when stopped is set.
  if (t.stopped || !t.wanted) {
    t.stopped = true;
    return 0;  // ends the transfer; its connection closes with the handle
  }
  if (t.request->onBody && !t.request->onBody(std::string_view(data, n))) {
    t.stopped = true;
    return 0;
  }
  return n;
}

// Runs once the connection is ready and before the request is sent, so the agent's own certificate
// check can end it unsent, with its cause in abortReason.
int transferConnected(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  markConnected(t, HttpClock::now());
  if (!t.tlsHost.empty() && agentChecksServerTrust()) {
    t.abortReason = checkServerTrust(t.easy, t.tlsHost);
    if (!t.abortReason.empty()) {
      return prereqAbort();
    }
  }
  return prereqProceed();
}

// libcurl calls this at least once a second, and more often while data moves.
int transferProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t,
                     curl_off_t uploaded) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = HttpClock::now();
  // Polling runs only without the prerequest callback; configure refuses that case when the agent
  // must check trust itself, so no trust check is needed here.
  if (!t.connected && t.pollConnection && connectionStands(t.easy)) {
    markConnected(t, now);
  }
  return t.connected ? checkAfterConnect(t, now, downloaded, uploaded) : checkSetUp(t, now);
}

curl_socket_t transferOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  const curl_socket_t fd = openCurlSocket(*address);
  // Failed opens are not recorded, so only real sockets are probed for a peer.
  if (fd != CURL_SOCKET_BAD) {
    static_cast<Transfer*>(user)->sockets.push_back(fd);
  }
  return fd;
}

}  // namespace netcheck
