// Stored UTC times as the administrators read them: texts, day bounds of filters and days of the
// chart, in zones east and west of UTC and one with a quarter-hour offset.
#include "collector/dashboard/local_time.h"

#include <gtest/gtest.h>

#include "testing/common/temp_dir.h"
#include "testing/timezone/utc_seconds.h"

namespace netcheck {
namespace {

using testing::utcSeconds;

const TimeZone kShanghai = TimeZone::fixed("Asia/Shanghai", 8 * 3600);
const TimeZone kNewYork = TimeZone::fixed("America/New_York", -5 * 3600);
const TimeZone kKathmandu = TimeZone::fixed("Asia/Kathmandu", 5 * 3600 + 45 * 60);

TEST(LocalTime, StoredTimesReadInTheZone) {
  struct Case {
    const TimeZone* zone;
    const char* stored;
    const char* shown;
  };
  const Case cases[] = {
      {&kShanghai, "2026-01-01T20:00:00.000000Z", "2026-01-02 04:00:00"},
      {&kShanghai, "2024-02-28T16:00:00.999999Z", "2024-02-29 00:00:00"},
      {&kNewYork, "2026-01-01T03:00:00Z", "2025-12-31 22:00:00"},
      {&kKathmandu, "2026-01-01T18:15:00.5Z", "2026-01-02 00:00:00"},
      // Anything that is not a stored time is shown as it is.
      {&kShanghai, "", ""},
      {&kShanghai, "2026-01-01 20:00:00", "2026-01-01 20:00:00"},
      {&kShanghai, "2026-02-30T20:00:00Z", "2026-02-30T20:00:00Z"},
      {&kShanghai, "2026-01-01T20:00:00.Z", "2026-01-01T20:00:00.Z"},
      {&kShanghai, "2026-01-01T24:00:00Z", "2026-01-01T24:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localTimeText(*c.zone, c.stored), c.shown) << c.zone->name() << " " << c.stored;
  }
  EXPECT_EQ(zoneLabel(kShanghai, 0), "Asia/Shanghai（UTC+08:00）");
  EXPECT_EQ(zoneLabel(kNewYork, 0), "America/New_York（UTC-05:00）");
  EXPECT_EQ(zoneLabel(kKathmandu, 0), "Asia/Kathmandu（UTC+05:45）");
}

TEST(LocalTime, DefaultIsChinaStandardTimeEvenWithoutZoneFiles) {
  testing::TempDir empty;
  std::string error;
  const auto fallback = dashboardTimeZone("", error, empty.path() + "/none");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(zoneLabel(*fallback, utcSeconds("2026-07-01T00:00:00Z")), "中国标准时间（UTC+08:00）");
  // A zone that was asked for by name must be there.
  EXPECT_FALSE(dashboardTimeZone("Europe/Berlin", error, empty.path() + "/none"));
  EXPECT_NE(error.find("Europe/Berlin"), std::string::npos) << error;
}

TEST(LocalTime, FilterDaysBeginAtLocalMidnight) {
  const ReportFilter shanghai =
      withZoneBounds({.school = "x", .from = "2024-03-01", .to = "2024-03-01"}, kShanghai);
  EXPECT_EQ(shanghai.fromAt, "2024-02-29T16:00:00.000000Z");
  EXPECT_EQ(shanghai.toBefore, "2024-03-01T16:00:00.000000Z");
  EXPECT_EQ(shanghai.from, "2024-03-01");  // kept for the form and the links
  const ReportFilter newYork = withZoneBounds({.to = "2024-12-31"}, kNewYork);
  EXPECT_EQ(newYork.fromAt, "");
  EXPECT_EQ(newYork.toBefore, "2025-01-01T05:00:00.000000Z");
  EXPECT_EQ(localDayStart(kKathmandu, "2024-01-01"), utcSeconds("2023-12-31T18:15:00Z"));
  EXPECT_FALSE(localDayStart(kKathmandu, "2024-1-01"));
}

TEST(LocalTime, QuarterHoursFoldIntoLocalDays) {
  auto quarter = [](const char* iso) { return utcSeconds(iso) / kQuarterSeconds; };
  // Newest first, as the store gives them.
  const std::vector<CountedQuarter> quarters = {
      {quarter("2026-01-01T18:30:00Z"), 1},  // Kathmandu: 00:15 on the 2nd
      {quarter("2026-01-01T18:00:00Z"), 2},  // Kathmandu: 23:45 on the 1st
      {quarter("2026-01-01T16:00:00Z"), 4},  // Shanghai: midnight, the 2nd
      {quarter("2026-01-01T15:45:00Z"), 8},  // Shanghai: 23:45 on the 1st
  };
  using Days = std::vector<std::pair<std::string, std::int64_t>>;
  auto days = [&](const TimeZone& zone, std::size_t most) {
    Days out;
    for (const auto& day : reportsPerLocalDay(quarters, zone, most)) {
      out.emplace_back(day.text, day.count);
    }
    return out;
  };
  EXPECT_EQ(days(kShanghai, 60), (Days{{"2026-01-01", 8}, {"2026-01-02", 7}}));
  EXPECT_EQ(days(kKathmandu, 60), (Days{{"2026-01-01", 14}, {"2026-01-02", 1}}));
  EXPECT_EQ(days(TimeZone::fixed("UTC", 0), 60), (Days{{"2026-01-01", 15}}));
  EXPECT_EQ(days(kShanghai, 1), (Days{{"2026-01-02", 7}}));

  // Counts cut at the store's limit: the oldest day may be missing quarters and is left out.
  std::vector<CountedQuarter> full;
  const std::int64_t newest = quarter("2026-03-01T00:00:00Z");
  for (std::size_t i = 0; i < kSummaryQuarters; ++i) {
    full.push_back({newest - static_cast<std::int64_t>(i), 1});
  }
  const auto cut = reportsPerLocalDay(full, TimeZone::fixed("UTC", 0), 1000);
  ASSERT_FALSE(cut.empty());
  for (const auto& day : cut) {
    EXPECT_TRUE(day.count == 96 || day.text == "2026-03-01") << day.text << " " << day.count;
  }
  EXPECT_GE(cut.size(), 60U);
}

}  // namespace
}  // namespace netcheck
