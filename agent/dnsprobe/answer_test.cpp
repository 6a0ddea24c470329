/*
 * Checks buildProbeAnswer on address lists written as text: IPv4 and mapped forms come first, IPv6
 * is the fallback, lookup order and duplicates are kept, and byte strings of other lengths are
 * skipped.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/dnsprobe/probe.h"
#include "common/netaddr/netaddr.h"

namespace netcheck {
namespace {

// Address texts to the byte strings that a lookup gives: dotted decimal to 4 bytes, anything
// else to 16.
std::vector<std::string> bytesOf(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& text : texts) {
    if (const auto v4 = parseIPv4(text)) {
      out.emplace_back(v4->begin(), v4->end());
    } else {
      const auto v6 = parseIPv6(text);
      // A text that parses as neither family fails the test and is left out of the list.
      EXPECT_TRUE(v6.has_value()) << text;
      if (v6) {
        out.emplace_back(v6->begin(), v6->end());
      }
    }
  }
  return out;
}

TEST(BuildProbeAnswer, TakesIPv4FirstAndFallsBackToIPv6) {
  struct Case {
    const char* what;
    std::vector<std::string> addresses;
    std::string answer;
  };
  // The expected carrier words follow getIPISP; for example, 2001:db8::c612:1 is 移动 through its
  // c612 fragment.
  const Case cases[] = {
      {"mixed families give IPv4 only", {"198.18.0.7", "2001:db8::1"}, "198.18.0.7 (移动)"},
      {"IPv6 before IPv4 in the list", {"2001:db8::c612:1", "218.0.0.189"}, "218.0.0.189 (电信)"},
      {"IPv6 only, in lookup order",
       {"2001:db8::c612:1", "2001:db8::2"},
       "2001:db8::c612:1 (移动), 2001:db8::2 (未知)"},
      {"IPv6 written in RFC 5952 form", {"2001:0db8:0:0:0:0:0:0001"}, "2001:db8::1 (未知)"},
      {"mapped counts as IPv4", {"::ffff:218.0.0.189"}, "218.0.0.189 (电信)"},
      {"mapped beside other IPv6",
       {"2001:db8::c613:1", "::ffff:221.0.0.130"},
       "221.0.0.130 (联通)"},
      {"duplicates kept", {"112.0.0.139", "112.0.0.139"}, "112.0.0.139 (移动), 112.0.0.139 (移动)"},
      {"order kept, no sorting",
       {"166.111.0.61", "10.0.0.1", "198.19.255.255"},
       "166.111.0.61 (教育网), 10.0.0.1 (未知), 198.19.255.255 (移动)"},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildProbeAnswer(bytesOf(c.addresses)), c.answer) << c.what;
  }
}

TEST(BuildProbeAnswer, PassesOverAddressesOfOtherLengths) {
  // A 3-byte string has neither accepted length, so neither pass yields an answer.
  EXPECT_EQ(buildProbeAnswer({std::string("\x01\x02\x03", 3)}), "");
  // The 5-byte string is dropped, while the 4-byte one still gives an answer.
  EXPECT_EQ(buildProbeAnswer({std::string(5, '\x01'), std::string("\xc6\x12\x00\x01", 4)}),
            "198.18.0.1 (移动)");
}

}  // namespace
}  // namespace netcheck
