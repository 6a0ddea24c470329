/*
 * Checks range parsing and membership across both families, the mapped form, the refused range
 * texts, and the private-range list.
 */
#include "common/netaddr/cidr.h"

#include <gtest/gtest.h>

#include <vector>

namespace netcheck {
namespace {

TEST(Cidr, ParsesBothFamiliesAndRefusesBadPrefixes) {
  struct Case {
    const char* range;
    const char* address;
    bool inside;
  };
  // A /12 keeps the top four bits of the second octet: 16 and 31 both start with 0001, while 32
  // starts with 0010. The /33 case tests a bit inside a byte: 8000 sets the first bit after db8,
  // and that bit is clear in the base.
  const Case cases[] = {
      {"192.168.0.0/16", "192.168.255.1", true},
      {"192.168.0.0/16", "192.169.0.1", false},
      {" 10.0.0.0/8\t", "10.200.0.1", true},  // blanks around are allowed
      {"10.1.2.3", "10.1.2.3", true},         // a bare address is a host range
      {"10.1.2.3", "10.1.2.4", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // an IPv4 range never holds an IPv6 address
      {"10.0.0.0/8", "::ffff:10.9.9.9", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::/0", "1.2.3.4", true},
  };
  for (const auto& c : cases) {
    const auto range = parseCidr(c.range);
    ASSERT_TRUE(range) << c.range;
    EXPECT_EQ(range->contains(*parseIpAddress(c.address)), c.inside) << c.range << " " << c.address;
  }
  // Refused are a prefix past the family's maximum, an empty, signed or trailing-junk prefix, an
  // incomplete IPv4 address, a missing address and a zone suffix.
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0/8", "::/129", "x/8", "10.0.0.0/-1",
                          "10.0.0.0/+8", "10.0.0.0/8x", "", "/8", "fe80::1%eth0/64"}) {
    EXPECT_FALSE(parseCidr(bad)) << bad;
  }
}

TEST(Cidr, AnyOfSeveralRangesAndThePrivateRanges) {
  const std::vector<Cidr> proxies = {*parseCidr("10.0.0.0/8"), *parseCidr("::1")};
  EXPECT_TRUE(cidrContains(proxies, *parseIpAddress("::1")));
  EXPECT_TRUE(cidrContains(proxies, *parseIpAddress("10.0.0.1")));
  EXPECT_FALSE(cidrContains(proxies, *parseIpAddress("127.0.0.1")));
  // An empty list holds no address.
  EXPECT_FALSE(cidrContains({}, *parseIpAddress("10.0.0.1")));

  const std::pair<const char*, bool> cases[] = {
      {"10.1.1.1", true},     {"172.20.0.1", true},
      {"192.168.1.1", true},  {"100.64.0.1", true},
      {"127.0.0.1", true},    {"169.254.1.1", true},
      {"fd00::1", true},      {"fe80::1", true},
      {"::1", true},          {"8.8.8.8", false},
      {"100.128.0.1", false}, {"2001:db8::1", false},
      {"172.32.0.1", false},  {"::ffff:192.168.0.1", true},
  };
  for (const auto& [text, isPrivate] : cases) {
    EXPECT_EQ(isPrivateAddress(*parseIpAddress(text)), isPrivate) << text;
  }
  // A mapped address formats back as plain dotted decimal.
  EXPECT_EQ(formatIpAddress(*parseIpAddress("::ffff:10.0.0.1")), "10.0.0.1");
}

}  // namespace
}  // namespace netcheck
