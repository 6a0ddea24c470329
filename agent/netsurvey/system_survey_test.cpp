// The survey against the real system, in network namespaces made by the test.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <net/if.h>
#include <unistd.h>

#include "agent/netsurvey/interfaces.h"
#include "agent/netsurvey/outbound_ip.h"
#include "agent/netsurvey/resolv_conf.h"
#include "agent/platform/network_interfaces.h"
#include "testing/common/prerequisite.h"
#include "testing/netns/test_namespace.h"

namespace netcheck {
namespace {

using testing::TestNamespace;
using Strings = std::vector<std::string>;

#define SKIP_UNLESS_ROOT()                                                    \
  if (::geteuid() != 0) {                                                     \
    NETCHECK_MISSING_PREREQUISITE()                                           \
        << "needs root to create network namespaces (ip netns); run as root"; \
  }

TEST(OutboundIP, LoopbackAndBadProbeAddress) {
  EXPECT_EQ(outboundIPFor("127.0.0.1"), "127.0.0.1");
  for (const char* bad : {"", "localhost", "127.0.0.01", "::1", "127.0.0.1:53"}) {
    EXPECT_EQ(outboundIPFor(bad), "") << bad;
  }
}

TEST(SystemInterfaces, NamespaceSurveyInSystemOrder) {
  SKIP_UNLESS_ROOT();
  TestNamespace ns;
  ASSERT_TRUE(ns.created());
  // Indexes: lo 1, aa1 2, zz0 3, tun0 4, br0 5 (veth creates the peer first), so that the
  // index order differs from the order of the names.
  ASSERT_TRUE(ns.ip("link set lo up"));
  ASSERT_TRUE(ns.ip("addr add 127.0.0.2/8 dev lo"));
  ASSERT_TRUE(ns.ip("link add zz0 type veth peer name aa1"));
  ASSERT_TRUE(ns.ip("addr add 10.1.0.9/24 dev aa1"));  // aa1 stays down
  ASSERT_TRUE(ns.ip("link set zz0 up"));
  for (const char* address :
       {"10.1.0.1/24", "172.16.0.1/16", "127.0.0.5/8", "169.254.3.4/16", "10.1.0.7/24"}) {
    ASSERT_TRUE(ns.ip(std::string("addr add ") + address + " dev zz0"));
  }
  ASSERT_TRUE(ns.ip("addr add ::ffff:10.9.9.9/128 dev zz0 nodad"));
  ASSERT_TRUE(ns.ip("tuntap add dev tun0 mode tun"));
  ASSERT_TRUE(ns.ip("addr add 10.8.0.2 peer 10.8.0.1 dev tun0"));
  ASSERT_TRUE(ns.ip("link set tun0 up"));
  ASSERT_TRUE(ns.ip("link add br0 type bridge"));
  ASSERT_TRUE(ns.ip("link set br0 up"));
  ASSERT_TRUE(ns.ip("addr add fd00::1/64 dev br0 nodad"));

  std::optional<std::vector<SystemInterface>> listed;
  std::vector<unsigned> indexes;
  ASSERT_TRUE(ns.run([&] {
    listed = listSystemInterfaces();
    for (const char* name : {"lo", "aa1", "zz0", "tun0", "br0"}) {
      indexes.push_back(::if_nametoindex(name));
    }
  }));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(indexes, (std::vector<unsigned>{1, 2, 3, 4, 5}));

  // The system's list as our own struct: every interface once, in index order, with its flags
  // (tun0 has no link-layer address and still keeps its place).
  ASSERT_EQ(listed->size(), 5u);
  const char* names[] = {"lo", "aa1", "zz0", "tun0", "br0"};
  const bool up[] = {true, false, true, true, true};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*listed)[i].name, names[i]);
    EXPECT_EQ((*listed)[i].up, up[i]) << names[i];
    EXPECT_EQ((*listed)[i].loopback, i == 0) << names[i];
  }

  const InterfacesSurvey survey = surveyInterfaces("10.8.0.2", {"192.0.2.53"}, listed);
  // The kernel lists a host-scope address before global ones and secondary addresses (10.1.0.7
  // shares 10.1.0.1's subnet) after the primaries; IPv4 entries come before IPv6 ones.
  EXPECT_EQ(survey.InterfacesInfo,
            "zz0|10.1.0.1,172.16.0.1,169.254.3.4,10.1.0.7,10.9.9.9|192.0.2.53;"
            "tun0|10.8.0.2|192.0.2.53");
  ASSERT_EQ(survey.Details.size(), 2u);
  EXPECT_EQ(survey.Details[0].IPs,
            (Strings{"10.1.0.1", "172.16.0.1", "169.254.3.4", "10.1.0.7", "10.9.9.9"}));
  EXPECT_EQ(survey.OutboundIF, "tun0 (10.8.0.2)");
}

TEST(SystemOutbound, NoDefaultRouteGivesEmptyAtOnce) {
  SKIP_UNLESS_ROOT();
  TestNamespace ns;
  ASSERT_TRUE(ns.created());
  ASSERT_TRUE(ns.ip("link set lo up"));
  ASSERT_TRUE(ns.ip("link add va type veth peer name vb"));
  ASSERT_TRUE(ns.ip("addr add 10.2.0.1/24 dev va"));
  ASSERT_TRUE(ns.ip("link set va up"));
  ASSERT_TRUE(ns.ip("link set vb up"));

  std::string outbound = "unset";
  InterfacesSurvey survey;
  int descriptorsBefore = 0;
  int descriptorsAfter = 0;
  std::chrono::steady_clock::duration took{};
  ASSERT_TRUE(ns.run([&] {
    descriptorsBefore = testing::openDescriptorCount();
    const auto start = std::chrono::steady_clock::now();
    outbound = getOutboundIP();
    took = std::chrono::steady_clock::now() - start;
    survey = getInterfacesInfo();
    descriptorsAfter = testing::openDescriptorCount();
  }));
  EXPECT_EQ(outbound, "");
  EXPECT_LT(took, std::chrono::milliseconds(500));
  EXPECT_EQ(descriptorsAfter, descriptorsBefore);
  EXPECT_EQ(survey.OutboundIF, "");
  ASSERT_EQ(survey.Details.size(), 1u);
  EXPECT_EQ(survey.Details[0].Name, "va");
}

TEST(SystemOutbound, DefaultRouteOverVeth) {
  SKIP_UNLESS_ROOT();
  TestNamespace ns;
  ASSERT_TRUE(ns.created());
  ASSERT_TRUE(ns.ip("link set lo up"));
  ASSERT_TRUE(ns.ip("link add va type veth peer name vb"));
  ASSERT_TRUE(ns.ip("addr add 10.3.0.1/24 dev vb"));
  ASSERT_TRUE(ns.ip("addr add 10.2.0.1/24 dev va"));
  ASSERT_TRUE(ns.ip("addr add 10.2.0.5/24 dev va"));
  ASSERT_TRUE(ns.ip("link set va up"));
  ASSERT_TRUE(ns.ip("link set vb up"));
  ASSERT_TRUE(ns.ip("route add default via 10.2.0.254 dev va"));

  std::string outbound;
  InterfacesSurvey survey;
  ASSERT_TRUE(ns.run([&] {
    outbound = getOutboundIP();
    survey = getInterfacesInfo();
  }));
  EXPECT_EQ(outbound, "10.2.0.1");
  // The whole survey as the agent runs it: the outbound interface found by its address, and the
  // nameservers of this machine's /etc/resolv.conf in every entry.
  const Strings dns = readNameservers("/etc/resolv.conf");
  std::string dnsText;
  for (const std::string& server : dns) {
    dnsText += (dnsText.empty() ? "" : ",") + server;
  }
  EXPECT_EQ(survey.OutboundIF, "va (10.2.0.1)");
  EXPECT_EQ(survey.InterfacesInfo, "vb|10.3.0.1|" + dnsText + ";va|10.2.0.1,10.2.0.5|" + dnsText);
  ASSERT_EQ(survey.Details.size(), 2u);
  EXPECT_EQ(survey.Details[1].DNS, dns);
}

}  // namespace
}  // namespace netcheck
