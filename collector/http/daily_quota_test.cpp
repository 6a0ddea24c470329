#include "collector/http/daily_quota.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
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

// "2001:db8:W::N:1", the /64 N of the /48 W.
std::string inSite(int wide, int narrow) {
  char text[64];
  std::snprintf(text, sizeof text, "2001:db8:%x:%x::1", wide, narrow);
  return text;
}

TEST(DailyQuota, TheSlash64sOfOneSlash48ShareItsCountToo) {
  DailyQuota quota(DailyQuota::Limits{.perDay = 2, .perDayWide = 5}, {});
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(quota.take(inSite(1, i), kLateInADay), Verdict::kAllowed) << i;
  }
  EXPECT_EQ(quota.take(inSite(1, 9), kLateInADay), Verdict::kFirstRefusal);
  EXPECT_EQ(quota.take(inSite(1, 0), kLateInADay), Verdict::kRefused);
  EXPECT_EQ(quota.take(inSite(2, 0), kLateInADay), Verdict::kAllowed);  // another /48
  // A refusal by the /48 does not use up the /64's own count, nor the other way round.
  EXPECT_EQ(quota.take(inSite(2, 0), kLateInADay), Verdict::kAllowed);
  EXPECT_EQ(quota.take(inSite(2, 0), kLateInADay), Verdict::kFirstRefusal);
  EXPECT_EQ(quota.take(inSite(2, 1), kLateInADay), Verdict::kAllowed);
  // IPv4 addresses are counted alone, never by a wider prefix.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(quota.take("198.51.100." + std::to_string(i), kLateInADay), Verdict::kAllowed);
  }
}

TEST(DailyQuota, TheSlash48LimitIsTenTimesTheSlash64OneUnlessGiven) {
  EXPECT_EQ(DailyQuota::defaultWideLimit(2000), 20000U);
  EXPECT_EQ(DailyQuota::defaultWideLimit(4000000000U), 4294967295U);
  DailyQuota quota(1, {});
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(quota.take(inSite(7, i), kLateInADay), Verdict::kAllowed) << i;
  }
  EXPECT_EQ(quota.take(inSite(7, 10), kLateInADay), Verdict::kFirstRefusal);
}

// A flood of fresh /64s over many /48s fills the table again and again: the table stays within
// its bound, and no /48 gets more than its limit, whatever was folded when.
TEST(DailyQuota, AFullTableFoldsSlash64sIntoTheirSlash48AndKeepsCounting) {
  constexpr unsigned kWideLimit = 30;
  constexpr std::size_t kMaxKeys = 64;
  DailyQuota quota(DailyQuota::Limits{.perDay = 3, .perDayWide = kWideLimit, .maxKeys = kMaxKeys},
                   {});
  std::map<int, unsigned> allowed;
  for (int round = 0; round < 20; ++round) {
    for (int wide = 0; wide < 40; ++wide) {
      for (int narrow = 0; narrow < 5; ++narrow) {
        const int n = round * 5 + narrow;
        if (quota.take(inSite(wide, n), kLateInADay) == Verdict::kAllowed) {
          ++allowed[wide];
        }
        ASSERT_LE(quota.entries(), kMaxKeys);
      }
    }
  }
  ASSERT_EQ(allowed.size(), 40U);
  for (const auto& [wide, count] : allowed) {
    EXPECT_EQ(count, kWideLimit) << wide;  // each /48 used all of its count, and no more
  }
  // IPv4 sources still get entries of their own in a table full of folded /48s.
  EXPECT_EQ(quota.take("198.51.100.1", kLateInADay), Verdict::kAllowed);
  EXPECT_LE(quota.entries(), kMaxKeys);
}

TEST(DailyQuota, AfterAFoldASiteKeepsItsCountSoFar) {
  // The table holds the /48 A and seven of its /64s; a new /48 makes A fold.
  DailyQuota quota(DailyQuota::Limits{.perDay = 5, .perDayWide = 10, .maxKeys = 8}, {});
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(quota.take(inSite(0xa, i), kLateInADay), Verdict::kAllowed) << i;
  }
  EXPECT_EQ(quota.entries(), 8U);
  EXPECT_EQ(quota.take(inSite(0xb, 0), kLateInADay), Verdict::kAllowed);
  EXPECT_EQ(quota.entries(), 3U);  // A alone, B and its /64
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(quota.take(inSite(0xa, 100 + i), kLateInADay), Verdict::kAllowed) << i;
  }
  EXPECT_EQ(quota.take(inSite(0xa, 0), kLateInADay), Verdict::kFirstRefusal);
  EXPECT_EQ(quota.entries(), 3U);
}

// A table that holds nothing but IPv4 addresses and folded /48s has nothing left to fold: it
// evicts, and a source gets no fresh allowance by filling the table, whoever comes and goes.
TEST(DailyQuota, AFullTableWithNothingToFoldStillCountsEverySource) {
  constexpr unsigned kLimit = 3;
  constexpr unsigned kWideLimit = 6;
  constexpr std::size_t kMaxKeys = 16;
  DailyQuota quota(
      DailyQuota::Limits{.perDay = kLimit, .perDayWide = kWideLimit, .maxKeys = kMaxKeys}, {});
  // A folded /48's /64s are counted by the /48 alone, so /64s are checked through their /48.
  std::map<std::string, unsigned> perAddress;
  std::map<int, unsigned> perWide;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 300; ++i) {
      const bool ipv4 = i % 3 != 0;
      const std::string address =
          ipv4 ? "198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250)
               : inSite(i, round % 4);
      if (quota.take(address, kLateInADay) == Verdict::kAllowed) {
        ++(ipv4 ? perAddress[address] : perWide[i]);
      }
      ASSERT_LE(quota.entries(), kMaxKeys);
    }
  }
  ASSERT_FALSE(perAddress.empty());
  ASSERT_FALSE(perWide.empty());
  for (const auto& [address, count] : perAddress) {
    EXPECT_LE(count, kLimit) << address;
  }
  for (const auto& [wide, count] : perWide) {
    EXPECT_LE(count, kWideLimit) << wide;
  }
}

TEST(DailyQuota, AFullTableEvictsTheLeastUsedAndNewSourcesStartFromTheirCount) {
  DailyQuota quota(DailyQuota::Limits{.perDay = 3, .perDayWide = 30, .maxKeys = 8}, {});
  const auto address = [](int i) { return "198.51.100." + std::to_string(i); };
  for (int i = 0; i < 7; ++i) {
    for (int n = 0; n < 3; ++n) {
      ASSERT_EQ(quota.take(address(i), kLateInADay), Verdict::kAllowed) << i;
    }
  }
  ASSERT_EQ(quota.take(address(7), kLateInADay), Verdict::kAllowed);  // one of three
  // The table is full: the newcomer takes the place of the address that used the least, and
  // starts from its count.
  EXPECT_EQ(quota.take(address(8), kLateInADay), Verdict::kAllowed);
  EXPECT_EQ(quota.take(address(8), kLateInADay), Verdict::kAllowed);
  EXPECT_EQ(quota.take(address(8), kLateInADay), Verdict::kFirstRefusal);
  EXPECT_EQ(quota.entries(), 8U);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(quota.take(address(i), kLateInADay), Verdict::kFirstRefusal) << i;  // still held
  }
  // The evicted address comes back no lower than it left.
  EXPECT_EQ(quota.take(address(7), kLateInADay), Verdict::kFirstRefusal);
  // A new day forgets what was evicted.
  EXPECT_EQ(quota.take(address(9), kLateInADay + std::chrono::minutes(1)), Verdict::kAllowed);
  EXPECT_EQ(quota.take(address(9), kLateInADay + std::chrono::minutes(1)), Verdict::kAllowed);
  EXPECT_EQ(quota.take(address(9), kLateInADay + std::chrono::minutes(1)), Verdict::kAllowed);
}

TEST(DailyQuota, ZeroLetsEverythingThrough) {
  DailyQuota quota(0, {});
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(quota.take("198.51.100.7", kLateInADay), Verdict::kAllowed);
  }
}

}  // namespace
}  // namespace netcheck
