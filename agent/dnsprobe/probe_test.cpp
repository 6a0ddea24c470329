#include "agent/dnsprobe/probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "testing/dns/dns_packet.h"
#include "testing/dns/dns_responder.h"

namespace netcheck {
namespace {

using testing::DnsPacketBuilder;
using testing::DnsQuery;
using testing::DnsResponder;
using testing::DnsScript;
using testing::kTypeA;
using testing::kTypeAaaa;
using testing::ReceivedQuery;
using testing::ScriptedReply;

constexpr const char* kDomain = "probe.example.com";

// Wraps one reply with false as its second field, the value every ordinary reply here uses;
// IgnoresAReplyFromAnotherSource sets it to true for the reply it sends from another port.
std::vector<ScriptedReply> one(const DnsPacketBuilder& reply) {
  return {ScriptedReply{reply.build(), false}};
}

// Answers every A query with `v4` and every AAAA query with `v6`, in the order given.
DnsScript addresses(std::vector<std::string> v4, std::vector<std::string> v6) {
  // The vectors are captured by value because the returned script is kept after this call returns.
  // A query of any other type gets a reply with no answers.
  return [v4, v6](const ReceivedQuery& q) {
    auto reply = DnsPacketBuilder::replyTo(q.query);
    for (const auto& a : q.query.type == kTypeA ? v4 : std::vector<std::string>{}) {
      reply.answerA(kDomain, a);
    }
    for (const auto& a : q.query.type == kTypeAaaa ? v6 : std::vector<std::string>{}) {
      reply.answerAaaa(kDomain, a);
    }
    return one(reply);
  };
}

// Replies to queries of `type` with the bare rcode and hands every other query to `otherwise`. For
// example, rcodeFor(kTypeA, SERVFAIL, addresses({}, {v6})) fails the A query while the AAAA query
// still yields v6.
DnsScript rcodeFor(std::uint16_t type, std::uint8_t rcode, DnsScript otherwise) {
  return [=](const ReceivedQuery& q) {
    if (q.query.type == type) {
      return one(DnsPacketBuilder::replyTo(q.query).rcode(rcode));
    }
    return otherwise(q);
  };
}

// The probe against a responder on a free port of 127.0.0.1 or ::1.
class ProbeTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Port 0 lets the responder take a free port, which lookup and failure read back through port().
  void serve(DnsScript script) {
    std::string error;
    responder_ = DnsResponder::start(GetParam(), 0, std::move(script), &error);
    ASSERT_NE(responder_, nullptr) << error;
  }

  std::string lookup(const DnsClientLimits& limits = {}) {
    return resolveDomainWithDNSOnPort(kDomain, GetParam(), responder_->port(), limits);
  }

  std::string failure(const std::string& cause) const {
    const std::string server = GetParam();
    const std::string port = std::to_string(responder_->port());
    const std::string dialled =
        server.find(':') == std::string::npos ? server + ":" + port : "[" + server + "]:" + port;
    return "解析失败: lookup " + std::string(kDomain) + " on " + dialled + ": " + cause;
  }

  std::unique_ptr<DnsResponder> responder_;
};

INSTANTIATE_TEST_SUITE_P(Loopback, ProbeTest, ::testing::Values("127.0.0.1", "::1"));

TEST_P(ProbeTest, AsksBothFamiliesOverUdpAndKeepsReplyOrder) {
  serve(addresses({"218.0.0.189", "198.18.0.7", "10.0.0.1"}, {"2001:db8::1"}));
  // IPv4 records exist, so the AAAA record is left out; the three IPv4 addresses keep the reply's
  // order, unsorted.
  EXPECT_EQ(lookup(), "218.0.0.189 (电信), 198.18.0.7 (移动), 10.0.0.1 (未知)");
  const auto queries = responder_->queries();
  ASSERT_EQ(queries.size(), 2u);
  // The two queries have different types, one A and one AAAA, in either order.
  EXPECT_NE(queries[0].query.type, queries[1].query.type);
  for (const auto& q : queries) {
    EXPECT_EQ(q.query.name, kDomain);
    EXPECT_FALSE(q.over_tcp);
    EXPECT_TRUE(q.query.type == kTypeA || q.query.type == kTypeAaaa);
  }
}

TEST_P(ProbeTest, ReportsIPv6WhenThereIsNoIPv4) {
  serve(addresses({}, {"2001:db8::c612:1", "2001:db8::2", "2001:db8::c612:1"}));
  // With no IPv4 present, every IPv6 address comes back in reply order, and the repeated one is
  // kept.
  EXPECT_EQ(lookup(), "2001:db8::c612:1 (移动), 2001:db8::2 (未知), 2001:db8::c612:1 (移动)");
}

TEST_P(ProbeTest, KeepsTheSameAddressTwice) {
  serve(addresses({"112.0.0.139", "112.0.0.139"}, {}));
  EXPECT_EQ(lookup(), "112.0.0.139 (移动), 112.0.0.139 (移动)");
}

TEST_P(ProbeTest, FollowsACnameChainInTheReply) {
  serve([](const ReceivedQuery& q) {
    // Both replies carry the chain kDomain → edge.example.net → node.example.org. The AAAA reply
    // ends without an address, so only the A record owned by node.example.org counts.
    auto reply = DnsPacketBuilder::replyTo(q.query)
                     .answerCname(kDomain, "edge.example.net")
                     .answerCname("edge.example.net", "node.example.org");
    if (q.query.type == kTypeA) {
      // A record of a name outside the chain first: it must not be taken.
      reply.answerA("other.example", "166.111.0.61").answerA("node.example.org", "221.0.0.130");
    }
    return one(reply);
  });
  EXPECT_EQ(lookup(), "221.0.0.130 (联通)");
}

TEST_P(ProbeTest, OneFamilyFailingDoesNotFailTheLookup) {
  // The A query fails with SERVFAIL, so the result is the IPv6 address of the AAAA reply alone;
  // the second responder swaps the roles, with REFUSED on AAAA.
  serve(rcodeFor(kTypeA, testing::kRcodeServFail, addresses({}, {"2001:db8::c613:5"})));
  EXPECT_EQ(lookup(), "2001:db8::c613:5 (移动)");
  responder_.reset();
  serve(rcodeFor(kTypeAaaa, testing::kRcodeRefused, addresses({"221.0.0.130"}, {})));
  EXPECT_EQ(lookup(), "221.0.0.130 (联通)");
}

TEST_P(ProbeTest, NamesTheCauseOfAFailedLookup) {
  struct Case {
    const char* what;
    DnsScript script;
    const char* cause;
  };
  const auto both = [](std::uint8_t rcode) {
    return [rcode](const ReceivedQuery& q) {
      return one(DnsPacketBuilder::replyTo(q.query).rcode(rcode));
    };
  };
  // Per these cases, a lookup with no address fails with "no such host" when either family says
  // NXDOMAIN or both give NODATA. It fails with "server misbehaving" when a SERVFAIL or REFUSED
  // has no NXDOMAIN beside it.
  const Case cases[] = {
      {"NXDOMAIN", both(testing::kRcodeNxDomain), "no such host"},
      {"NODATA", addresses({}, {}), "no such host"},
      {"NXDOMAIN beside a SERVFAIL",
       rcodeFor(kTypeAaaa, testing::kRcodeServFail, both(testing::kRcodeNxDomain)), "no such host"},
      {"SERVFAIL", both(testing::kRcodeServFail), "server misbehaving"},
      {"REFUSED", both(testing::kRcodeRefused), "server misbehaving"},
      {"SERVFAIL beside NODATA", rcodeFor(kTypeA, testing::kRcodeServFail, addresses({}, {})),
       "server misbehaving"},
  };
  for (const auto& c : cases) {
    // A fresh responder per case starts its query count at zero for the check below.
    responder_.reset();
    serve(c.script);
    EXPECT_EQ(lookup(), failure(c.cause)) << c.what;
    // A server's answer ends the lookup: no try is repeated.
    EXPECT_EQ(responder_->queries().size(), 2u) << c.what;
  }
}

TEST_P(ProbeTest, UsesATruncatedReplyAsItIsAndNeverTcp) {
  serve([](const ReceivedQuery& q) {
    auto reply = DnsPacketBuilder::replyTo(q.query);
    if (q.query.type == kTypeA) {
      reply.answerA(kDomain, "198.18.0.1");
      if (q.over_tcp) {
        reply.answerA(kDomain, "218.0.0.189");  // what a TCP retry would have found
      } else {
        // The UDP reply carries the TC flag and one A record; the probe takes that record as it
        // is, so the TCP branch above is never reached.
        reply.truncated();
      }
    }
    return one(reply);
  });
  EXPECT_EQ(lookup(), "198.18.0.1 (移动)");
  EXPECT_EQ(responder_->tcpConnections(), 0);
}

TEST_P(ProbeTest, IgnoresAReplyFromAnotherSource) {
  serve([](const ReceivedQuery& q) {
    auto forged = DnsPacketBuilder::replyTo(q.query);
    auto real = DnsPacketBuilder::replyTo(q.query);
    if (q.query.type == kTypeA) {
      forged.answerA(kDomain, "218.0.0.189");
      real.answerA(kDomain, "221.0.0.130");
    }
    // The forged reply goes first, from another port of the same address.
    return std::vector<ScriptedReply>{{forged.build(), true}, {real.build(), false}};
  });
  EXPECT_EQ(lookup(), "221.0.0.130 (联通)");
}

TEST_P(ProbeTest, ReportsAMalformedReply) {
  serve([](const ReceivedQuery& q) {
    auto packet = DnsPacketBuilder::replyTo(q.query).answerA(kDomain, "198.18.0.1").build();
    packet.resize(packet.size() - 6);  // the answer record is cut off inside its fixed fields
    return std::vector<ScriptedReply>{{packet, false}};
  });
  // The cut-off reply is reported as a failure rather than read as no data.
  EXPECT_EQ(lookup(), failure("cannot parse DNS reply"));
}

TEST_P(ProbeTest, TakesNoGarbageOrForeignIdAsAnAnswer) {
  serve([](const ReceivedQuery& q) {
    // The id is one past the query's; 0xFFFF wraps to 0.
    const auto foreign_id = DnsPacketBuilder::replyTo(q.query)
                                .id(static_cast<std::uint16_t>(q.query.id + 1))
                                .answerA(kDomain, "198.18.0.1");
    DnsQuery other = q.query;
    other.name = "other.example";
    const auto other_question =
        DnsPacketBuilder::replyTo(other).answerA("other.example", "198.18.0.2");
    // None of these three may be accepted: three bytes are too short for a DNS header, the second
    // reply has a foreign id, and the third answers a question for another name.
    return std::vector<ScriptedReply>{
        {{0x12, 0x34, 0x81}, false}, {foreign_id.build(), false}, {other_question.build(), false}};
  });
  // A single 300 ms try keeps the wait short; with nothing accepted, the lookup ends in a timeout.
  const DnsClientLimits quick{std::chrono::milliseconds(300), 1};
  EXPECT_EQ(lookup(quick), failure("i/o timeout"));
}

TEST_P(ProbeTest, RecoversOneLostDatagram) {
  serve([](const ReceivedQuery& q) {
    // Each family's first query goes unanswered; the second try, sent after the 1.5 s timeout,
    // gets the reply, giving 2 families × 2 tries = 4 queries.
    if (q.attempt == 1) {
      return std::vector<ScriptedReply>{};
    }
    auto reply = DnsPacketBuilder::replyTo(q.query);
    if (q.query.type == kTypeA) {
      reply.answerA(kDomain, "166.111.0.61");
    }
    return one(reply);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lookup(), "166.111.0.61 (教育网)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  EXPECT_EQ(responder_->queries().size(), 4u);
}

TEST(Probe, ReportsASilentServerWithinSixSeconds) {
  std::string error;
  const auto responder = DnsResponder::start(
      "127.0.0.1", 0, [](const ReceivedQuery&) { return std::vector<ScriptedReply>{}; }, &error);
  ASSERT_NE(responder, nullptr) << error;
  const auto start = std::chrono::steady_clock::now();
  const std::string result = resolveDomainWithDNSOnPort(kDomain, "127.0.0.1", responder->port());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result, "解析失败: lookup probe.example.com on 127.0.0.1:" +
                        std::to_string(responder->port()) + ": i/o timeout");
  // Two tries per family: 1.5 s, then 3 s.
  EXPECT_EQ(responder->queries().size(), 4u);
  // Both families wait at the same time, so the defaults take about 1.5 s + 3 s = 4.5 s rather
  // than twice that.
  EXPECT_GE(elapsed, std::chrono::milliseconds(4000));
  EXPECT_LT(elapsed, std::chrono::seconds(6));
  std::printf("silent server reported after %.2f s\n",
              std::chrono::duration<double>(elapsed).count());
}

TEST(Probe, ReportsARefusedConnection) {
  // A port that was free a moment ago: the kernel answers with port unreachable.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // The port is read back and then the socket is closed, so nothing listens there during the
  // lookup.
  const std::uint16_t port = ntohs(address.sin_port);
  ::close(fd);
  EXPECT_EQ(resolveDomainWithDNSOnPort(kDomain, "127.0.0.1", port),
            "解析失败: lookup probe.example.com on 127.0.0.1:" + std::to_string(port) +
                ": connection refused");
}

TEST(Probe, FailsEveryConnectionForServerTextsThatAreNoAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.53:5353", "[192.0.2.53:5353]:53: invalid DNS server address"},
      {"dns.example", "dns.example:53: invalid DNS server address"},
      {"192.0.2.053", "192.0.2.053:53: invalid DNS server address"},
      {"[2001:db8::53]", "[[2001:db8::53]]:53: invalid DNS server address"},
      {"fe80::1%no-such-if0", "[fe80::1%no-such-if0]:53: unknown network interface no-such-if0"},
      {" 192.0.2.53", " 192.0.2.53:53: invalid DNS server address"},
  };
  for (const auto& [server, tail] : cases) {
    EXPECT_EQ(resolveDomainWithDNS(kDomain, server),
              std::string("解析失败: lookup probe.example.com on ") + tail)
        << server;
  }
}

TEST(Probe, AnEmptyServerAsksTheSystemResolver) {
  // Address literals resolve without any query leaving the machine.
  EXPECT_EQ(resolveDomainWithDNS("198.18.0.7", ""), "198.18.0.7 (移动)");
  EXPECT_EQ(resolveDomainWithDNS("2001:db8::c612:1", ""), "2001:db8::c612:1 (移动)");
  EXPECT_EQ(resolveDomain("218.0.0.189"), "218.0.0.189 (电信)");
  // A domain with an embedded NUL is reported as no such host, with all three bytes kept in the
  // message.
  EXPECT_EQ(resolveDomain(std::string("a\0b", 3)),
            std::string("解析失败: lookup ") + std::string("a\0b", 3) + ": no such host");
}

}  // namespace
}  // namespace netcheck
