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
  EXPECT_EQ(limit.openFrom(school), 1U);

  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(limit.opened(proxy));  // not counted, so never released either
  }
  EXPECT_TRUE(limit.admits(proxy));
  EXPECT_EQ(limit.openFrom(proxy), 0U);
}

}  // namespace
}  // namespace netcheck
