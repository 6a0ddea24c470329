/*
 * Checks the interface survey on hand-built system lists, so no real network is read:
 * surveyInterfaces with one shared nameserver list, surveyAdapters with each adapter's own
 * servers, and dnsServerTexts on its own. Helpers turn address literals into the byte variants,
 * build interfaces and adapters that are up and not loopback unless told otherwise, and compare an
 * entry's name, IPv4 texts and DNS list together.
 */
#include "agent/netsurvey/interfaces.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

using Address = std::variant<IPv4Bytes, IPv6Bytes>;

// The text must be a valid IPv4 literal: the parse result is dereferenced without a check, as in
// v6 below.
Address v4(std::string_view text) {
  return *parseIPv4(text);
}

Address v6(std::string_view text) {
  return *parseIPv6(text);
}

SystemInterface upInterface(std::string name, std::vector<Address> addresses) {
  return SystemInterface{std::move(name), true, false, std::move(addresses)};
}

using Strings = std::vector<std::string>;

// Checks all three fields so a failure shows which one differs.
void expectEntry(const InterfaceDetails& entry, const std::string& name, const Strings& ips,
                 const Strings& dns) {
  EXPECT_EQ(entry.Name, name);
  EXPECT_EQ(entry.IPs, ips);
  EXPECT_EQ(entry.DNS, dns);
}

TEST(SurveyInterfaces, WorkedCase) {
  const Strings dns{"192.168.1.1", "192.0.2.53"};
  const std::vector<SystemInterface> system{
      upInterface("en0", {v4("192.168.1.23"), v6("fe80::1c2b:3aff:fe4d:5e6f")}),
      SystemInterface{"lo0", true, true, {v4("127.0.0.1"), v6("::1"), v6("fe80::1")}},
      upInterface("utun4", {v6("fe80::aa"), v4("10.8.0.2")}),
      upInterface("awdl0", {v6("fe80::bb")}),
      SystemInterface{"en1", false, false, {v4("10.0.0.5")}},
  };
  const InterfacesSurvey survey = surveyInterfaces("192.168.1.23", dns, system);
  ASSERT_EQ(survey.Details.size(), 2u);
  expectEntry(survey.Details[0], "en0", {"192.168.1.23"}, dns);
  expectEntry(survey.Details[1], "utun4", {"10.8.0.2"}, dns);
  EXPECT_EQ(survey.InterfacesInfo,
            "en0|192.168.1.23|192.168.1.1,192.0.2.53;utun4|10.8.0.2|192.168.1.1,192.0.2.53");
  EXPECT_EQ(survey.OutboundIF, "en0 (192.168.1.23)");
}

TEST(SurveyInterfaces, AddressRules) {
  const std::vector<SystemInterface> system{
      upInterface("en0", {v4("10.0.0.1"), v6("fe80::1"), v4("127.0.0.2"), v4("169.254.7.9"),
                          v6("::1"), v6("::ffff:192.0.2.7"), v4("10.0.0.1"), v4("10.0.0.2")}),
      upInterface("en2", {v4("127.1.2.3"), v6("::ffff:127.0.0.1")}),
  };
  const InterfacesSurvey survey = surveyInterfaces("", {"9.9.9.9"}, system);
  ASSERT_EQ(survey.Details.size(), 1u);
  // Loopback addresses left out on any interface, link-local IPv4 kept, mapped IPv6 reduced to
  // IPv4, repeats kept, all in the system's order.
  EXPECT_EQ(survey.Details[0].IPs,
            (Strings{"10.0.0.1", "169.254.7.9", "192.0.2.7", "10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(survey.InterfacesInfo, "en0|10.0.0.1,169.254.7.9,192.0.2.7,10.0.0.1,10.0.0.2|9.9.9.9");
  EXPECT_EQ(survey.OutboundIF, "");
}

TEST(SurveyInterfaces, OutboundInterfaceName) {
  const std::vector<SystemInterface> system{
      upInterface("en0", {v4("10.0.0.5"), v4("10.0.0.6")}),
      upInterface("en5", {v6("::ffff:10.0.0.5")}),
      upInterface("en6", {v4("10.0.0.7"), v4("10.0.0.6"), v4("10.0.0.7")}),
      SystemInterface{"en7", false, false, {v4("10.0.0.8")}},
      upInterface("en8", {v4("127.0.0.9")}),
      SystemInterface{"lo0", true, true, {v4("10.0.0.10")}},
  };
  struct Case {
    const char* outbound;
    const char* expected;
  } cases[] = {
      {"10.0.0.5", "en5 (10.0.0.5)"},     // on two interfaces: the later one wins
      {"10.0.0.6", "en6 (10.0.0.6)"},     // likewise, in a different position on each
      {"10.0.0.7", "en6 (10.0.0.7)"},     // twice on one interface
      {"10.0.0.9", "未知 (10.0.0.9)"},    // on no interface
      {"10.0.0.8", "未知 (10.0.0.8)"},    // only on an interface that is down
      {"127.0.0.9", "未知 (127.0.0.9)"},  // only as a loopback address, which is not listed
      {"10.0.0.10", "未知 (10.0.0.10)"},  // only on the loopback interface
      {"010.0.0.5", "未知 (010.0.0.5)"},  // compared as text, not as an address
      {"", ""},
  };
  // No nameservers are passed, since only OutboundIF is checked; streaming c.outbound names the
  // failing case.
  for (const Case& c : cases) {
    EXPECT_EQ(surveyInterfaces(c.outbound, {}, system).OutboundIF, c.expected) << c.outbound;
  }
}

// Without an interface list there are no entries, yet a known outbound address is still reported,
// under the name used when no interface matches.
TEST(SurveyInterfaces, InterfaceListUnavailable) {
  const InterfacesSurvey survey = surveyInterfaces("192.168.1.23", {"192.168.1.1"}, std::nullopt);
  EXPECT_TRUE(survey.Details.empty());
  EXPECT_EQ(survey.InterfacesInfo, "");
  EXPECT_EQ(survey.OutboundIF, "未知 (192.168.1.23)");
  EXPECT_EQ(surveyInterfaces("", {}, std::nullopt).OutboundIF, "");
}

// Every entry gets the same nameserver list as given: an empty list leaves each entry ending in
// '|', and repeats and upper case survive into both entries.
TEST(SurveyInterfaces, NameserverListInEveryEntry) {
  const std::vector<SystemInterface> system{
      upInterface("en0", {v4("192.168.1.23")}),
      upInterface("utun4", {v4("10.8.0.2"), v4("10.8.0.3")}),
  };
  const InterfacesSurvey none = surveyInterfaces("192.168.1.23", {}, system);
  EXPECT_EQ(none.InterfacesInfo, "en0|192.168.1.23|;utun4|10.8.0.2,10.8.0.3|");
  ASSERT_EQ(none.Details.size(), 2u);
  EXPECT_TRUE(none.Details[1].DNS.empty());

  const Strings repeated{"FD00::53", "192.168.1.1", "FD00::53"};
  const InterfacesSurvey twice = surveyInterfaces("192.168.1.23", repeated, system);
  EXPECT_EQ(twice.InterfacesInfo,
            "en0|192.168.1.23|FD00::53,192.168.1.1,FD00::53;"
            "utun4|10.8.0.2,10.8.0.3|FD00::53,192.168.1.1,FD00::53");
  ASSERT_EQ(twice.Details.size(), 2u);
  EXPECT_EQ(twice.Details[0].DNS, repeated);
  EXPECT_EQ(twice.Details[1].DNS, repeated);
}

// gif0 has no addresses and awdl0 only non-mapped IPv6, so nothing is listed and the outbound
// address falls to the no-match name.
TEST(SurveyInterfaces, NoInterfacesGivesEmptyTexts) {
  const std::vector<SystemInterface> system{
      SystemInterface{"lo0", true, true, {v4("127.0.0.1")}},
      upInterface("gif0", {}),
      upInterface("awdl0", {v6("fe80::1"), v6("2001:db8::1")}),
  };
  const InterfacesSurvey survey = surveyInterfaces("10.0.0.1", {"10.0.0.53"}, system);
  EXPECT_TRUE(survey.Details.empty());
  EXPECT_EQ(survey.InterfacesInfo, "");
  EXPECT_EQ(survey.OutboundIF, "未知 (10.0.0.1)");
}

DnsServerAddress dns(std::string_view text, bool zoned = false) {
  if (const auto address = parseIPv4(text)) {
    return DnsServerAddress{*address, zoned};
  }
  return DnsServerAddress{*parseIPv6(text), zoned};
}

TEST(DnsServerTexts, AddressTextsInOrderWithoutZonedOrPlaceholderServers) {
  EXPECT_EQ(dnsServerTexts({dns("192.168.1.1"), dns("2001:DB8:0:0::53"), dns("192.168.1.1"),
                            dns("::ffff:192.0.2.1"), dns("fe80::1", true), dns("fec0:0:0:ffff::1"),
                            dns("fec0:0:0:ffff::2"), dns("fec0:0:0:ffff::3"),
                            dns("fec0:0:0:ffff::4"), dns("fec0::1")}),
            (Strings{"192.168.1.1", "2001:db8::53", "192.168.1.1", "192.0.2.1", "fec0:0:0:ffff::4",
                     "fec0::1"}));
  EXPECT_TRUE(dnsServerTexts({dns("fec0:0:0:ffff::1"), dns("fe80::53", true)}).empty());
}

// Adapters built here are never loopback; up defaults to true.
SystemAdapter adapter(std::string name, std::vector<Address> addresses,
                      std::vector<DnsServerAddress> servers, bool up = true) {
  return SystemAdapter{SystemInterface{std::move(name), up, false, std::move(addresses)},
                       std::move(servers)};
}

TEST(SurveyAdapters, EachEntryCarriesItsOwnAdaptersServers) {
  const std::vector<SystemAdapter> adapters{
      adapter("以太网", {v6("fe80::1"), v4("192.168.1.23"), v4("192.168.1.24")},
              {dns("192.168.1.1"), dns("223.5.5.5"), dns("fec0:0:0:ffff::1")}),
      adapter("WLAN", {v6("2001:db8::9")}, {dns("192.168.2.1")}),  // no IPv4: no entry
      adapter("以太网 2", {v4("10.8.0.2")}, {dns("fe80::53", true), dns("2001:db8::53")}),
      adapter("蓝牙网络连接", {v4("169.254.3.4")}, {}),
      adapter("以太网 3", {v4("10.9.0.2")}, {dns("10.9.0.53")}, false),  // down
      SystemAdapter{SystemInterface{"Loopback Pseudo-Interface 1", true, true, {v4("127.0.0.1")}},
                    {}},
  };
  const InterfacesSurvey survey = surveyAdapters("10.8.0.2", adapters);
  ASSERT_EQ(survey.Details.size(), 3u);
  expectEntry(survey.Details[0], "以太网", {"192.168.1.23", "192.168.1.24"},
              {"192.168.1.1", "223.5.5.5"});
  expectEntry(survey.Details[1], "以太网 2", {"10.8.0.2"}, {"2001:db8::53"});
  expectEntry(survey.Details[2], "蓝牙网络连接", {"169.254.3.4"}, {});
  EXPECT_EQ(survey.InterfacesInfo,
            "以太网|192.168.1.23,192.168.1.24|192.168.1.1,223.5.5.5;"
            "以太网 2|10.8.0.2|2001:db8::53;蓝牙网络连接|169.254.3.4|");
  EXPECT_EQ(survey.OutboundIF, "以太网 2 (10.8.0.2)");

  // With no adapter list the DNS callback is never called, since there are no interfaces to index.
  const InterfacesSurvey unavailable = surveyAdapters("10.8.0.2", std::nullopt);
  EXPECT_TRUE(unavailable.Details.empty());
  EXPECT_EQ(unavailable.InterfacesInfo, "");
  EXPECT_EQ(unavailable.OutboundIF, "未知 (10.8.0.2)");
}

}  // namespace
}  // namespace netcheck
