/*
 * Checks AddressLimit's counting. A mapped IPv4 address and its dotted form share one count.
 * Proxies inside an exempt range are neither counted nor refused. IPv6 clients in one /64 share a
 * single allowance.
 */
#include "collector/http/address_limit.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

TEST(AddressLimit, RefusesAnAddressAtItsLimitButNeverATrustedProxy) {
  AddressLimit limit(2, {*parseCidr("10.0.0.0/8")});
  const auto school = *parseIpAddress("203.0.113.9");
  const auto sameAsMapped = *parseIpAddress("::ffff:203.0.113.9");
  const auto other = *parseIpAddress("2001:db8::1");
  const auto proxy = *parseIpAddress("10.1.2.3");

  EXPECT_TRUE(limit.admits(school));
  EXPECT_TRUE(limit.opened(school));
  EXPECT_TRUE(limit.opened(sameAsMapped));
  EXPECT_FALSE(limit.admits(school));
  EXPECT_TRUE(limit.admits(other));
  limit.closed(school);
  EXPECT_TRUE(limit.admits(school));
  // One close leaves one open connection, which is below the limit again.
  EXPECT_EQ(limit.openFrom(school), 1U);

  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(limit.opened(proxy));  // not counted, so never released either
  }
  EXPECT_TRUE(limit.admits(proxy));
  EXPECT_EQ(limit.openFrom(proxy), 0U);
}

TEST(AddressLimit, CountsIpv6ClientsByTheirSlash64) {
  AddressLimit limit(3, {});
  for (const char* address : {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:ffff::9"}) {
    EXPECT_TRUE(limit.opened(*parseIpAddress(address)));
  }
  // Three addresses in 2001:db8:1:2::/64 fill the limit of 3, so a fourth in that prefix is
  // refused while 2001:db8:1:3::1 has a key of its own.
  EXPECT_FALSE(limit.admits(*parseIpAddress("2001:db8:1:2:1234::5")));
  EXPECT_TRUE(limit.admits(*parseIpAddress("2001:db8:1:3::1")));
  limit.closed(*parseIpAddress("2001:db8:1:2::2"));
  EXPECT_TRUE(limit.admits(*parseIpAddress("2001:db8:1:2:1234::5")));
  // After one close, two connections remain in that /64, whatever host part is asked about.
  EXPECT_EQ(limit.openFrom(*parseIpAddress("2001:db8:1:2::77")), 2U);
}

}  // namespace
}  // namespace netcheck
