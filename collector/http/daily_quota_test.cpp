#include "collector/http/daily_quota.h"

#include <gtest/gtest.h>

#include <string>

namespace netcheck {
namespace {

using Verdict = DailyQuota::Verdict;
using namespace std::chrono_literals;

// 2024-03-01T23:59:00Z
const DailyQuota::Clock::time_point kLateInADay{std::chrono::seconds(1709337540)};

TEST(DailyQuota, PastTheLimitAnAddressIsRefusedAndSaidOnceUntilTheNextUtcDay) {
  DailyQuota quota(3, {*parseCidr("192.0.2.0/24")});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(quota.take("198.51.100.7", kLateInADay), Verdict::kAllowed) << i;
  }
  EXPECT_EQ(quota.take("198.51.100.7", kLateInADay), Verdict::kFirstRefusal);
  EXPECT_EQ(quota.take("198.51.100.7", kLateInADay + 30s), Verdict::kRefused);
  EXPECT_EQ(quota.take("198.51.100.7", kLateInADay + 59s), Verdict::kRefused);
  // Another address has its own count; an exempt one is never counted.
  EXPECT_EQ(quota.take("198.51.100.8", kLateInADay), Verdict::kAllowed);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(quota.take("192.0.2.9", kLateInADay), Verdict::kAllowed) << i;
  }
  // After midnight UTC the count starts again.
  EXPECT_EQ(quota.take("198.51.100.7", kLateInADay + 60s), Verdict::kAllowed);
}

TEST(DailyQuota, AddressesOfOneIpv6Slash64ShareACount) {
  DailyQuota quota(2, {});
  EXPECT_EQ(quota.take("2001:db8:1:2::1", kLateInADay), Verdict::kAllowed);
  EXPECT_EQ(quota.take("2001:db8:1:2:ffff::9", kLateInADay), Verdict::kAllowed);
  EXPECT_EQ(quota.take("2001:db8:1:2::abcd", kLateInADay), Verdict::kFirstRefusal);
  EXPECT_EQ(quota.take("2001:db8:1:3::1", kLateInADay), Verdict::kAllowed);  // the next /64
}

TEST(DailyQuota, ZeroLetsEverythingThrough) {
  DailyQuota quota(0, {});
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(quota.take("198.51.100.7", kLateInADay), Verdict::kAllowed);
  }
}

}  // namespace
}  // namespace netcheck
