/*
 * Table-driven checks of clientAddress and limitKey. Each row runs against one fixed list of
 * trusted proxies, and a failing row prints its peer and header so it can be found.
 */
#include "collector/http/client_address.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

TEST(ClientAddress, BelievesForwardedForOnlyFromTrustedProxies) {
  const std::vector<Cidr> proxies = {*parseCidr("10.0.0.0/8"), *parseCidr("::1")};
  // Where an entry is no address (garbage, port 70000, empty or non-numeric port, bracketed IPv4,
  // unclosed bracket), the expected result is the last believed address, here the peer.
  const struct {
    const char* peer;
    const char* forwarded;
    const char* expected;
  } cases[] = {
      {"203.0.113.9", "198.51.100.1", "203.0.113.9"},  // not from a proxy: header ignored
      {"10.1.1.1", "", "10.1.1.1"},
      {"10.1.1.1", "198.51.100.1", "198.51.100.1"},
      {"10.1.1.1", "1.1.1.1, 198.51.100.1, 10.2.2.2", "198.51.100.1"},  // right-most untrusted
      {"10.1.1.1", "10.3.3.3,10.2.2.2", "10.3.3.3"},
      {"10.1.1.1", "198.51.100.1, garbage", "10.1.1.1"},
      {"::1", "2001:db8::1", "2001:db8::1"},
      {"::ffff:10.1.1.1", "::ffff:198.51.100.2", "198.51.100.2"},  // mapped forms as IPv4
      {"::ffff:203.0.113.9", "", "203.0.113.9"},
      // Proxies that write the client's port with its address.
      {"10.1.1.1", "198.51.100.1:51234", "198.51.100.1"},
      {"10.1.1.1", "[2001:db8::7]:443, 10.2.2.2:80", "2001:db8::7"},
      {"10.1.1.1", "[2001:db8::7]", "2001:db8::7"},
      {"10.1.1.1", "198.51.100.1:70000", "10.1.1.1"},  // no port
      {"10.1.1.1", "198.51.100.1:", "10.1.1.1"},
      {"10.1.1.1", "[2001:db8::7]:x", "10.1.1.1"},
      {"10.1.1.1", "[198.51.100.1]:80", "10.1.1.1"},       // brackets are for IPv6
      {"10.1.1.1", "2001:db8::7:443", "2001:db8::7:443"},  // a whole IPv6 address, no port
      {"10.1.1.1", "[2001:db8::7:443", "10.1.1.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clientAddress(c.peer, c.forwarded, proxies), c.expected)
        << c.peer << " / " << c.forwarded;
  }
  // With no trusted proxies the header is never read, even from a 10. peer.
  EXPECT_EQ(clientAddress("10.1.1.1", "198.51.100.1", {}), "10.1.1.1");
}

TEST(ClientAddress, LimitsCountAnIpv6ClientByItsSlash64) {
  EXPECT_EQ(limitKey("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), "2001:db8:1:2::/64");
  // ::1 and ffff:ffff:ffff:ffff are the lowest and highest host parts of 2001:db8:1:2::/64, so any
  // two addresses between them share one key.
  EXPECT_EQ(limitKey("2001:db8:1:2::1"), limitKey("2001:db8:1:2:ffff:ffff:ffff:ffff"));
  EXPECT_NE(limitKey("2001:db8:1:2::1"), limitKey("2001:db8:1:3::1"));
  EXPECT_EQ(limitKey("198.51.100.7"), "198.51.100.7");
  EXPECT_EQ(limitKey("::ffff:198.51.100.7"), "198.51.100.7");
  EXPECT_NE(limitKey("198.51.100.7"), limitKey("198.51.100.8"));
  EXPECT_EQ(limitKey("not an address"), "not an address");
}

}  // namespace
}  // namespace netcheck
