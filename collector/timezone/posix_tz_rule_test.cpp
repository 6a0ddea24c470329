// The TZ rule that ends a zone file: the forms the zone files use, and texts that are not rules.
#include "collector/timezone/posix_tz_rule.h"

#include <gtest/gtest.h>

#include "testing/timezone/utc_seconds.h"

namespace netcheck {
namespace {

using testing::utcSeconds;

TEST(PosixTzRule, FootersOfTheFormsInUse) {
  struct Case {
    const char* text;
    const char* utc;
    std::int32_t offset;
  };
  const Case cases[] = {
      {"CST-8", "2030-07-01T00:00:00Z", 8 * 3600},
      {"<+0545>-5:45", "2030-07-01T00:00:00Z", 5 * 3600 + 45 * 60},
      {"<-03>3", "2030-07-01T00:00:00Z", -3 * 3600},
      {"EST5EDT,M3.2.0,M11.1.0", "2030-03-10T06:59:59Z", -5 * 3600},
      {"EST5EDT,M3.2.0,M11.1.0", "2030-03-10T07:00:00Z", -4 * 3600},
      {"EST5EDT,M3.2.0,M11.1.0", "2030-11-03T06:00:00Z", -5 * 3600},
      // Negative rule times (Greenland) and a daylight offset given outright.
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2030-03-31T00:59:59Z", -2 * 3600},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2030-03-31T01:00:00Z", -3600},
      {"LHST-10:30LHDT-11,M10.1.0,M4.1.0", "2030-01-01T00:00:00Z", 11 * 3600},
      {"LHST-10:30LHDT-11,M10.1.0,M4.1.0", "2030-07-01T00:00:00Z", 10 * 3600 + 1800},
      // Julian days: J60 is March 1 in every year; 59 is February 29 in a leap year.
      {"XST0XDT,J60/0,J300", "2032-02-29T23:59:59Z", 0},
      {"XST0XDT,J60/0,J300", "2032-03-01T00:00:00Z", 3600},
      {"XST0XDT,59/0,300", "2032-02-29T00:00:00Z", 3600},
  };
  for (const auto& c : cases) {
    const auto rule = parsePosixTzRule(c.text);
    ASSERT_TRUE(rule) << c.text;
    EXPECT_EQ(rule->offsetAt(utcSeconds(c.utc)), c.offset) << c.text << " at " << c.utc;
  }
  for (const char* bad : {"", "EST5EDT", "XX5", "EST", "EST5EDT,M13.1.0,M11.1.0", "EST5EDT,M3.2.0",
                          "EST5EDT,M3.2.0,M11.1.0 ", "<+05", "EST99", "CET-24EST,0,1"}) {
    EXPECT_FALSE(parsePosixTzRule(bad)) << bad;
  }
}

}  // namespace
}  // namespace netcheck
