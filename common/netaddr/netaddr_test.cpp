/*
 * Pins the strictness of both parsers, the zone split and the formatting rules with tables of
 * texts and their expected outcomes.
 */
#include "common/netaddr/netaddr.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

TEST(ParseIPv4, IsStrictDottedDecimal) {
  // Refused IPv4 texts include leading zeros, a value above 255, too few or too many fields,
  // surrounding blanks, a port, and "1.2.3.1000", whose last field is cut off at three digits.
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.1", true}, {"0.0.0.0", true}, {"255.255.255.255", true}, {"192.168.001.1", false},
      {"256.1.1.1", false},  {"1.2.3", false},  {"1.2.3.4.5", false},      {"1.2.3.4 ", false},
      {" 1.2.3.4", false},   {"1..2.3", false}, {"1.2.3.", false},         {"01.2.3.4", false},
      {"1.2.3.4:53", false}, {"", false},       {"1.2.3.1000", false},
  };
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(parseIPv4(text).has_value(), ok) << text;
  }
  EXPECT_EQ(formatIPv4(*parseIPv4("10.0.255.7")), "10.0.255.7");
}

TEST(ParseIPv6, AcceptsTheTextFormsOfRfc4291) {
  const std::pair<const char*, bool> cases[] = {
      {"2001:db8::1", true},
      {"FD00::53", true},
      {"::", true},
      {"::1", true},
      {"1::", true},
      {"1:2:3:4:5:6:7:8", true},
      {"::ffff:192.0.2.1", true},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"0001:0db8:0000:0000:0000:0000:0000:0001", true},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1:2:3:4:5:6:7", false},
      {"1::2::3", false},
      {"12345::1", false},
      {":1::", false},
      {"1::2:", false},
      {"fe80::1%en0", false},
      {"::ffff:192.0.2.01", false},
      {"1.2.3.4::", false},
      {"1::2:3:4:5:6:7:8", false},
      {"[::1]", false},
      {"g::1", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(parseIPv6(text).has_value(), ok) << text;
  }
}

TEST(ParseScopedIPv6, SplitsTheZone) {
  const auto scoped = parseScopedIPv6("fe80::1%en0");
  ASSERT_TRUE(scoped.has_value());
  EXPECT_EQ(scoped->zone, "en0");
  EXPECT_EQ(formatIPv6(scoped->bytes), "fe80::1");
  EXPECT_FALSE(parseScopedIPv6("fe80::1%").has_value());
  // A dotted IPv4 text is refused, because only IPv6 may stand before the zone.
  EXPECT_FALSE(parseScopedIPv6("192.0.2.1").has_value());
}

TEST(FormatAddress, WritesRfc5952AndMappedAsIPv4) {
  const std::pair<const char*, const char*> cases[] = {
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run wins
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::", "fe80::"},
      {"::ffff:218.0.0.189", "218.0.0.189"},
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::c613:a", "64:ff9b::c613:a"},
  };
  for (const auto& [in, out] : cases) {
    const auto bytes = parseIPv6(in);
    ASSERT_TRUE(bytes.has_value()) << in;
    EXPECT_EQ(formatAddress(*bytes), out) << in;
  }
  const std::uint8_t v4[] = {198, 18, 0, 7};
  EXPECT_EQ(formatAddress(v4), "198.18.0.7");
  // A length other than 4 or 16 gives the empty text.
  const std::uint8_t bad[] = {1, 2, 3};
  EXPECT_EQ(formatAddress(bad), "");
}

}  // namespace
}  // namespace netcheck
