// The public probe against a responder on real port 53, inside a network namespace that the test
// makes for one thread of its own (so nothing outside it is touched and nothing is left behind).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "agent/dnsprobe/probe.h"
#include "testing/common/prerequisite.h"
#include "testing/dns/dns_packet.h"
#include "testing/dns/dns_responder.h"

#ifdef __linux__
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace netcheck {
namespace {

#ifdef __linux__

using testing::DnsPacketBuilder;
using testing::DnsResponder;
using testing::ReceivedQuery;
using testing::ScriptedReply;

// The name both responders answer for, and the name each probe below asks about.
constexpr const char* kProbeDomain = "probe.example.com";

// Sets IFF_UP on lo through ioctls on a throwaway UDP socket. It reads the current flags first, so
// only the up flag is added. A new network namespace starts with its loopback down, so without
// this neither responder could be reached. Returns false with the errno text in `error` when the
// socket or either ioctl fails.
bool bringLoopbackUp(std::string* error) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  ifreq request{};
  // The zeroed request and the IFNAMSIZ - 1 limit keep the name NUL-terminated.
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (!ok) {
    *error = std::strerror(errno);
  }
  ::close(fd);
  return ok;
}

// Every A query gets two IPv4 records and every other query gets one IPv6 record, so each lookup
// reports the two IPv4 addresses and leaves the IPv6 one out.
std::vector<ScriptedReply> answer(const ReceivedQuery& q) {
  auto reply = DnsPacketBuilder::replyTo(q.query);
  if (q.query.type == testing::kTypeA) {
    reply.answerA(kProbeDomain, "198.18.3.4").answerA(kProbeDomain, "221.0.0.130");
  } else {
    reply.answerAaaa(kProbeDomain, "2001:db8::c612:1");
  }
  return {ScriptedReply{reply.build(), false}};
}

TEST(ProbeInNamespace, AsksUdpPort53OfTheGivenServer) {
  if (::geteuid() != 0) {
    NETCHECK_MISSING_PREREQUISITE()
        << "needs root to make a network namespace and listen on port 53";
  }
  std::string skip;
  std::string failure;
  std::string v4_result;
  std::string v6_result;
  std::string zoned_result;
  int v4_queries = 0;
  int v6_queries = 0;
  int tcp_connections = 0;
  // Results come back through the captured locals; the join below makes them visible to the
  // assertions.
  std::thread worker([&] {
    // The namespace belongs to this thread alone and goes away with it.
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    if (!bringLoopbackUp(&failure)) {
      return;
    }
    const auto v4 = DnsResponder::start("127.0.0.1", 53, answer, &failure);
    // The ::1 responder starts only if the IPv4 one did, so `failure` keeps the first error.
    const auto v6 = v4 ? DnsResponder::start("::1", 53, answer, &failure) : nullptr;
    if (!v4 || !v6) {
      return;
    }
    v4_result = resolveDomainWithDNS(kProbeDomain, "127.0.0.1");
    v6_result = resolveDomainWithDNS(kProbeDomain, "::1");
    zoned_result = resolveDomainWithDNS(kProbeDomain, "::1%lo");
    v4_queries = static_cast<int>(v4->queries().size());
    v6_queries = static_cast<int>(v6->queries().size());
    tcp_connections = v4->tcpConnections() + v6->tcpConnections();
  });
  worker.join();
  // A namespace that cannot be made counts as a missing prerequisite, not a failure; errors after
  // that point go to `failure` instead.
  if (!skip.empty()) {
    NETCHECK_MISSING_PREREQUISITE() << skip;
  }
  ASSERT_EQ(failure, "");
  EXPECT_EQ(v4_result, "198.18.3.4 (移动), 221.0.0.130 (联通)");
  EXPECT_EQ(v6_result, "198.18.3.4 (移动), 221.0.0.130 (联通)");
  EXPECT_EQ(zoned_result, "198.18.3.4 (移动), 221.0.0.130 (联通)");
  EXPECT_EQ(v4_queries, 2);
  // The ::1 responder serves both the plain and the zoned lookup, each sending one A and one AAAA
  // query: 2 + 2 = 4.
  EXPECT_EQ(v6_queries, 4);
  EXPECT_EQ(tcp_connections, 0);
}

#endif

}  // namespace
}  // namespace netcheck
