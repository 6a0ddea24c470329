#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace netcheck {

// The POSIX TZ string that ends a TZif file of version 2 or later ("CST-8",
// "CET-1CEST,M3.5.0,M10.5.0/3", "<+0530>-5:30"): the offsets and daylight-saving rule for instants
// after the file's last transition.
struct PosixTzRule {
  // One end of daylight-saving time: a day of the year and the local time on it.
  struct Change {
    enum class Kind { kJulian1, kJulian0, kMonthWeekDay };  // "Jn", "n", "Mm.w.d"
    Kind kind = Kind::kMonthWeekDay;
    int day = 0;               // n of "Jn" (1-365) or "n" (0-365); d of "Mm.w.d" (0 = Sunday)
    int month = 0;             // m of "Mm.w.d"
    int week = 0;              // w of "Mm.w.d", 5 = the last
    std::int32_t time = 7200;  // seconds after local midnight, -167 to 167 hours
  };

  std::int32_t standardOffset = 0;  // seconds east of UTC
  bool hasDaylight = false;
  std::int32_t daylightOffset = 0;
  Change start;  // in standard time
  Change end;    // in daylight time

  // Seconds east of UTC at the instant `utc`.
  std::int32_t offsetAt(std::int64_t utc) const;
};

// The rule of a TZ string; nothing when the text is not one this reader understands.
std::optional<PosixTzRule> parsePosixTzRule(std::string_view text);

}  // namespace netcheck
