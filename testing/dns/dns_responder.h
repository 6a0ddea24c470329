#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/dns/dns_packet.h"

namespace netcheck::testing {

// One query as the responder received it.
struct ReceivedQuery {
  DnsQuery query;
  bool over_tcp = false;
  // 1 for the first query with this name and type (over either transport), 2 for the next, ...
  int attempt = 0;
};

// One datagram (or TCP message) to send back. `from_other_port` sends a UDP reply from a second
// socket on the same address but another port, as an off-path sender would.
struct ScriptedReply {
  std::vector<std::uint8_t> packet;
  bool from_other_port = false;
};

// Decides the replies to one query, in order; an empty list answers nothing (a lost datagram or a
// silent server). Called on the responder's thread.
using DnsScript = std::function<std::vector<ScriptedReply>(const ReceivedQuery&)>;

// An in-process DNS server for tests: UDP and TCP on one address and port, both answered by the
// script. It records every query and counts TCP connections, so that a test can assert that no
// query went over TCP. Queries that do not parse are recorded nowhere and answered never.
class DnsResponder {
 public:
  // Listens on `address` (an IPv4 or IPv6 literal) and `port`; port 0 takes a free port from the
  // kernel that is free for both UDP and TCP. Nothing and `*error` set on failure.
  static std::unique_ptr<DnsResponder> start(const std::string& address, std::uint16_t port,
                                             DnsScript script, std::string* error = nullptr);

  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<ReceivedQuery> queries() const;
  int tcpConnections() const { return tcp_connections_.load(); }

 private:
  DnsResponder() = default;
  void run();
  void serveUdp();
  void serveTcp();
  std::vector<ScriptedReply> answer(const DnsQuery& query, bool over_tcp);

  DnsScript script_;
  std::uint16_t port_ = 0;
  int udp_ = -1;
  int other_udp_ = -1;
  int tcp_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<int> tcp_connections_{0};
  mutable std::mutex mutex_;
  std::vector<ReceivedQuery> queries_;
  std::thread thread_;
};

}  // namespace netcheck::testing
