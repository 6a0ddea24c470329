// Device cookies: only the collector's own signature, unaltered and in time, is accepted.
#include "collector/dashboard/device_cookie.h"

#include <gtest/gtest.h>

#include "collector/store/store.h"
#include "testing/collector/processes.h"

namespace netcheck {
namespace {

// readDeviceCookie refuses only an empty key, so any fixed non-empty key works here.
const std::string kKey(64, 'k');
// A fixed clock keeps every time check deterministic.
constexpr std::int64_t kNow = 1800000000;

TEST(DeviceCookie, OnlyAnUnalteredCookieSignedWithTheKeyAndInTimeIsRead) {
  const DeviceCookie issued{"admin", "0123456789abcdef", kNow, "00ff00ff00ff00ff"};
  const std::string text = signDeviceCookie(kKey, issued);
  const auto read = readDeviceCookie(kKey, text, kNow + 3600);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->account, "admin");
  EXPECT_EQ(read->generation, issued.generation);
  EXPECT_EQ(read->issuedAt, kNow);
  EXPECT_EQ(read->id, issued.id);

  const std::int64_t lifetime =
      std::chrono::duration_cast<std::chrono::seconds>(kDeviceCookieLifetime).count();
  EXPECT_TRUE(readDeviceCookie(kKey, text, kNow + lifetime - 1));
  // Boundaries: lifetime minus one second is accepted, exactly the lifetime is refused, and an
  // hour ahead exceeds the 60-second allowance.
  EXPECT_FALSE(readDeviceCookie(kKey, text, kNow + lifetime));  // too old
  EXPECT_FALSE(readDeviceCookie(kKey, text, kNow - 3600));      // from the future
  EXPECT_FALSE(readDeviceCookie(std::string(64, 'j'), text, kNow));
  EXPECT_FALSE(readDeviceCookie("", text, kNow));

  // Any one part changed, including the generation (a new password), voids the signature.
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '.') {
      continue;
    }
    std::string altered = text;
    // Every non-dot character is swapped for another letter. This breaks a word check, the time
    // parse or the signature comparison, depending on the part it lands in.
    altered[at] = altered[at] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(readDeviceCookie(kKey, altered, kNow)) << altered;
  }
  const DeviceCookie otherGeneration{"admin", "fedcba9876543210", kNow, issued.id};
  const std::string other = signDeviceCookie(kKey, otherGeneration);
  // Keeps this cookie's first four parts but takes the other cookie's signature, so a valid
  // signature cannot be moved between generations.
  const std::string mixed =
      text.substr(0, text.rfind('.')) + other.substr(other.rfind('.'));  // another's signature
  EXPECT_FALSE(readDeviceCookie(kKey, mixed, kNow));
  // Cases: no parts, no dots, six parts, an empty first part, a changed account, over 400 bytes,
  // and a negative time.
  for (const std::string& junk :
       {std::string(), std::string("admin"), text + ".x", "." + text, text.substr(1),
        std::string(10000, 'a'), "admin.g.-1.id." + std::string(64, '0')}) {
    EXPECT_FALSE(readDeviceCookie(kKey, junk, kNow)) << junk.substr(0, 80);
  }
}

// Every instance of one database signs with the same key, made once.
TEST(DeviceCookie, TheKeyIsMadeOnceAndKeptInTheDatabase) {
  testing::TempDir dir;
  std::string error;
  auto store = openSqliteStore(dir.path() + "/reports.db", error);
  ASSERT_TRUE(store) << error;
  // A second connection to the same file stands in for a second instance.
  auto other = store->openReader(error);
  ASSERT_TRUE(other) << error;
  const auto key = deviceCookieKey(*store, error);
  ASSERT_TRUE(key) << error;
  EXPECT_EQ(key->size(), 64U);
  // The second call finds the key already stored, so nothing new is inserted and both calls return
  // the same value.
  EXPECT_EQ(deviceCookieKey(*other, error), key);
}

}  // namespace
}  // namespace netcheck
