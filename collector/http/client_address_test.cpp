#include "collector/http/client_address.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

TEST(ClientAddress, BelievesForwardedForOnlyFromTrustedProxies) {
  const std::vector<Cidr> proxies = {*parseCidr("10.0.0.0/8"), *parseCidr("::1")};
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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clientAddress(c.peer, c.forwarded, proxies), c.expected)
        << c.peer << " / " << c.forwarded;
  }
  EXPECT_EQ(clientAddress("10.1.1.1", "198.51.100.1", {}), "10.1.1.1");
}

}  // namespace
}  // namespace netcheck
