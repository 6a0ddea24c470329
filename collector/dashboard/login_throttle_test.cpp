// The login throttle: doubling waits per source, the wider IPv6 networks, admission and bounds.
#include "collector/dashboard/login_throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "collector/dashboard/password.h"

namespace netcheck {
namespace {

using std::chrono::seconds;
using Verdict = LoginThrottle::Verdict;

struct ThrottleClock {
  std::chrono::steady_clock::time_point now{};
  DashboardClock function() {
    return [this] { return now; };
  }
};

std::vector<LoginSource> one(const std::string& key, unsigned freeFailures = 1) {
  return {{key, freeFailures}};
}

// An address of the IPv6 /64 numbered `n` within 2001:db8:N48::/48.
std::string inSlash64(unsigned slash48, unsigned n) {
  std::ostringstream out;
  out << "2001:db8:" << std::hex << slash48 << ":" << n << "::" << (n % 7 + 1);
  return out.str();
}

TEST(LoginThrottle, EachFailureDoublesTheWaitUpToTheCapAndASuccessClearsIt) {
  ThrottleClock clock;
  LoginThrottle::Settings settings;
  settings.firstWait = seconds(1);
  settings.maxWait = seconds(8);
  LoginThrottle throttle(settings, clock.function());
  const auto a = one("192.0.2.1", 0);
  const auto b = one("192.0.2.2", 0);
  // Waits after failures 1, 2, 3, 4, 5: 1, 2, 4, 8 and 8 seconds.
  for (const int wait : {1, 2, 4, 8, 8}) {
    ASSERT_EQ(throttle.reserveAttempt(a).verdict, Verdict::kCheck) << wait;
    const auto refused = throttle.reserveAttempt(a);
    EXPECT_EQ(refused.verdict, Verdict::kWait) << wait;
    EXPECT_EQ(refused.retryAfter, seconds(wait));
    EXPECT_EQ(throttle.reserveAttempt(b).verdict, Verdict::kCheck);  // its own count
    throttle.succeeded(b);
    clock.now += seconds(wait) - std::chrono::milliseconds(1);
    EXPECT_EQ(throttle.reserveAttempt(a).verdict, Verdict::kWait) << wait;
    clock.now += std::chrono::milliseconds(1);
  }
  // Once the wait has passed the attempt is checked; a right password clears the count.
  ASSERT_EQ(throttle.reserveAttempt(a).verdict, Verdict::kCheck);
  throttle.succeeded(a);
  EXPECT_EQ(throttle.reserveAttempt(a).verdict, Verdict::kCheck);
  EXPECT_EQ(throttle.reserveAttempt(a).retryAfter, seconds(1));

  // With one free failure a typing mistake costs nothing, the second one waits; an hour without
  // attempts forgets the source.
  const auto c = one("192.0.2.9");
  EXPECT_EQ(throttle.reserveAttempt(c).verdict, Verdict::kCheck);
  EXPECT_EQ(throttle.reserveAttempt(c).verdict, Verdict::kCheck);
  EXPECT_EQ(throttle.reserveAttempt(c).retryAfter, seconds(1));
  clock.now += std::chrono::hours(1);
  EXPECT_EQ(throttle.reserveAttempt(c).verdict, Verdict::kCheck);
  EXPECT_EQ(throttle.reserveAttempt(c).verdict, Verdict::kCheck);
}

TEST(LoginThrottle, AnIpv6AddressCountsForItsSlash64Slash56AndSlash48AndIpv4ForItselfAlone) {
  const LoginSourceLimits limits;
  struct Case {
    std::string address;
    std::vector<std::string> keys;
  };
  for (const Case& c : std::vector<Case>{
           {"192.0.2.7", {"192.0.2.7"}},
           {"::ffff:192.0.2.7", {"192.0.2.7"}},
           {"2001:db8:1:2::5", {"2001:db8:1:2::/64", "2001:db8:1::/56", "2001:db8:1::/48"}},
           {"2001:db8:1:2ff:1:2:3:4",
            {"2001:db8:1:2ff::/64", "2001:db8:1:200::/56", "2001:db8:1::/48"}},
           {"not an address", {"not an address"}},
       }) {
    const auto sources = addressSources(c.address, limits);
    std::vector<std::string> keys;
    for (const auto& source : sources) {
      keys.push_back(source.key);
    }
    EXPECT_EQ(keys, c.keys) << c.address;
    ASSERT_FALSE(sources.empty());
    EXPECT_EQ(sources[0].freeFailures, limits.address) << c.address;
    if (sources.size() == 3) {
      EXPECT_EQ(sources[1].freeFailures, limits.slash56);
      EXPECT_EQ(sources[2].freeFailures, limits.slash48);
    }
  }
}

// Guesses from new /64s each time: a /56 waits after 20 of them, a /48 after 100; other /48s and
// IPv4 neighbours are not held back by them.
TEST(LoginThrottle, WiderIpv6NetworksWaitAfterTheirOwnFreeFailures) {
  ThrottleClock clock;
  LoginThrottle throttle({}, clock.function());
  const LoginSourceLimits limits;
  // One /56 (2001:db8:1::/56 holds the /64s 0 to ff).
  int checked = 0;
  for (unsigned n = 0; n < 40; ++n) {
    checked +=
        throttle.reserveAttempt(addressSources(inSlash64(1, n), limits)).verdict == Verdict::kCheck;
  }
  EXPECT_EQ(checked, 21);  // the free 20, then the one whose failure starts the wait
  // The same /48, other /56s: 100 failures over the /48 in all, then it waits.
  checked = 0;
  for (unsigned n = 0; n < 200; ++n) {
    const unsigned slash64 = 0x100 * (n % 50 + 1) + n / 50;  // 50 /56s, 4 /64s in each
    checked += throttle.reserveAttempt(addressSources(inSlash64(1, slash64), limits)).verdict ==
               Verdict::kCheck;
  }
  EXPECT_EQ(checked, 101 - 21);
  const auto waiting = throttle.reserveAttempt(addressSources(inSlash64(1, 0xf000), limits));
  EXPECT_EQ(waiting.verdict, Verdict::kWait);
  EXPECT_EQ(waiting.retryAfter, seconds(1));
  // Another /48, and 1,000 addresses of one IPv4 /24, are checked.
  EXPECT_EQ(throttle.reserveAttempt(addressSources(inSlash64(2, 0), limits)).verdict,
            Verdict::kCheck);
  for (int i = 0; i < 1000; ++i) {
    const std::string address =
        "198.51." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250);
    ASSERT_EQ(throttle.reserveAttempt(addressSources(address, limits)).verdict, Verdict::kCheck)
        << address;
  }
  // The /48's wait passes, and it doubles with each further failure.
  clock.now += seconds(1);
  EXPECT_EQ(throttle.reserveAttempt(addressSources(inSlash64(1, 0xf001), limits)).verdict,
            Verdict::kCheck);
  EXPECT_EQ(throttle.reserveAttempt(addressSources(inSlash64(1, 0xf002), limits)).retryAfter,
            seconds(2));
}

// An attempt that finds no room to be checked is turned away and counts as nothing.
TEST(LoginThrottle, AnAttemptNotAdmittedIsNotCounted) {
  ThrottleClock clock;
  LoginThrottle throttle({}, clock.function());
  const auto source = one("192.0.2.1");
  bool asked = false;
  const auto refused = throttle.reserveAttempt(source, [&] {
    asked = true;
    return false;
  });
  EXPECT_TRUE(asked);
  EXPECT_EQ(refused.verdict, Verdict::kBusy);
  // Still the free failure and the one after it.
  EXPECT_EQ(throttle.reserveAttempt(source, [] { return true; }).verdict, Verdict::kCheck);
  EXPECT_EQ(throttle.reserveAttempt(source).verdict, Verdict::kCheck);
  // A waiting source is not even asked about.
  asked = false;
  EXPECT_EQ(throttle.reserveAttempt(source, [&] { return asked = true; }).verdict, Verdict::kWait);
  EXPECT_FALSE(asked);
}

TEST(LoginThrottle, AFullTableRefusesNewSourcesAndKeepsCountingKnownOnes) {
  ThrottleClock clock;
  LoginThrottle::Settings settings;
  settings.maxSources = 3;
  LoginThrottle throttle(settings, clock.function());
  for (const char* key : {"a", "b", "c"}) {
    EXPECT_EQ(throttle.reserveAttempt(one(key)).verdict, Verdict::kCheck) << key;
  }
  EXPECT_EQ(throttle.reserveAttempt(one("d")).verdict, Verdict::kBusy);
  EXPECT_EQ(throttle.reserveAttempt(one("a")).verdict, Verdict::kCheck);
  EXPECT_EQ(throttle.reserveAttempt(one("a")).verdict, Verdict::kWait);
  // Entries an hour old make room.
  clock.now += std::chrono::hours(1);
  EXPECT_EQ(throttle.reserveAttempt(one("d")).verdict, Verdict::kCheck);
}

// 32 guesses at once from one source: only the free one and the next get their password checked,
// because each is counted before its check starts, not once the check has failed.
TEST(LoginThrottle, ParallelGuessesAreCountedBeforeTheirCheck) {
  LoginThrottle throttle({}, [] { return std::chrono::steady_clock::now(); });
  const std::string hash = hashPassword("the right one", 1000);
  const auto source = one("198.51.100.7");
  std::atomic<int> checked{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> guesses;
  for (int i = 0; i < 32; ++i) {
    guesses.emplace_back([&, i] {
      ++ready;
      while (ready.load() < 32) {
        std::this_thread::yield();
      }
      if (throttle.reserveAttempt(source).verdict == Verdict::kCheck) {
        ++checked;
        EXPECT_FALSE(verifyPassword("guess " + std::to_string(i), hash));
      }
    });
  }
  for (auto& guess : guesses) {
    guess.join();
  }
  EXPECT_EQ(checked.load(), 2);
}

}  // namespace
}  // namespace netcheck
