#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace netcheck {

// Calendar texts of UTC, as the store writes its times.

// The days since 1970-01-01 of "YYYY-MM-DD" (the first ten characters of the text); nothing for
// any other text or a day that does not exist.
std::optional<std::int64_t> parseDay(std::string_view day);

// "YYYY-MM-DD" of the day `days` after 1970-01-01.
std::string dayText(std::int64_t days);

// Seconds since the epoch of a stored time, "YYYY-MM-DDTHH:MM:SS[.ffffff]Z"; nothing for any other
// text.
std::optional<std::int64_t> parseUtcTimestamp(std::string_view iso);

}  // namespace netcheck
