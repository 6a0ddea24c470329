#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace netcheck::testing {

// A TCP connection to 127.0.0.1:port whose reads give up after 5 s; -1 on failure.
int connectLoopback(int port);

// What a server sent back on one raw TCP connection.
struct EarlyReply {
  std::string text;                                 // up to the server's close
  std::size_t bodySent = 0;                         // bytes of the body sent before the reply came
  std::chrono::steady_clock::duration firstByte{};  // from the connection's opening
  bool closed = false;  // the server closed (or reset) the connection within the wait
  std::chrono::steady_clock::duration closedAfter{};
};

// Connects to 127.0.0.1:port, sends `head`, waits up to `headPause` for an answer, then sends
// `body` in pieces of 4 KiB for as long as the server has not answered (never anything after it,
// so a body without its end stays open), and reads the reply, waiting at most 5 s for it to
// begin, and then for the close. A server that reads a request to its end before it answers gets
// the whole body; one that refuses from the head answers with none of it sent.
EarlyReply sendUntilAnswered(int port, const std::string& head, const std::string& body,
                             std::chrono::milliseconds headPause = {});

}  // namespace netcheck::testing
