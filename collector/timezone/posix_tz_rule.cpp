#include "collector/timezone/posix_tz_rule.h"

#include <chrono>

#include "collector/timezone/day_arithmetic.h"

namespace netcheck {
namespace {

using std::chrono::sys_days;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool take(char c) {
    if (!peek(c)) {
      return false;
    }
    ++pos_;
    return true;
  }
  bool peekDigit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }

  // A zone abbreviation: three or more letters, or "<...>" with letters, digits, '+' and '-'.
  bool name() {
    std::size_t length = 0;
    if (take('<')) {
      while (pos_ < text_.size() && text_[pos_] != '>') {
        const char c = text_[pos_];
        if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-') {
          return false;
        }
        ++pos_;
        ++length;
      }
      return take('>') && length >= 3;
    }
    while (pos_ < text_.size() && isAlpha(text_[pos_])) {
      ++pos_;
      ++length;
    }
    return length >= 3;
  }

  // Up to `maxDigits` digits as a number no larger than `max`.
  std::optional<int> number(int maxDigits, int max) {
    int value = 0;
    int digits = 0;
    while (digits < maxDigits && peekDigit()) {
      value = value * 10 + (text_[pos_++] - '0');
      ++digits;
    }
    if (digits == 0 || value > max) {
      return std::nullopt;
    }
    return value;
  }

  // "[+-]hh[:mm[:ss]]" in seconds, hours at most `maxHours`.
  std::optional<std::int32_t> duration(int maxHours) {
    int sign = 1;
    if (take('-')) {
      sign = -1;
    } else {
      take('+');
    }
    const auto hours = number(3, maxHours);
    if (!hours) {
      return std::nullopt;
    }
    std::int32_t seconds = *hours * 3600;
    for (int part = 0; part < 2 && take(':'); ++part) {
      const auto more = number(2, 59);
      if (!more) {
        return std::nullopt;
      }
      seconds += *more * (part == 0 ? 60 : 1);
    }
    return sign * seconds;
  }

  // "Jn", "n" or "Mm.w.d", then an optional "/time".
  std::optional<PosixTzRule::Change> change() {
    using Kind = PosixTzRule::Change::Kind;
    PosixTzRule::Change out;
    if (take('J')) {
      const auto day = number(3, 365);
      if (!day || *day < 1) {
        return std::nullopt;
      }
      out.kind = Kind::kJulian1;
      out.day = *day;
    } else if (take('M')) {
      // One condition at a time: g++ -O2 cannot follow the optionals through one long one.
      const auto month = number(2, 12);
      if (!month || *month < 1 || !take('.')) {
        return std::nullopt;
      }
      const auto week = number(1, 5);
      if (!week || *week < 1 || !take('.')) {
        return std::nullopt;
      }
      const auto day = number(1, 6);
      if (!day) {
        return std::nullopt;
      }
      out.kind = Kind::kMonthWeekDay;
      out.month = *month;
      out.week = *week;
      out.day = *day;
    } else {
      const auto day = number(3, 365);
      if (!day) {
        return std::nullopt;
      }
      out.kind = Kind::kJulian0;
      out.day = *day;
    }
    if (take('/')) {
      const auto time = duration(167);
      if (!time) {
        return std::nullopt;
      }
      out.time = *time;
    }
    return out;
  }

 private:
  static bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The day (counted from 1970-01-01) on which `change` falls in `year`.
std::int64_t changeDay(const PosixTzRule::Change& change, int year) {
  using namespace std::chrono;
  using Kind = PosixTzRule::Change::Kind;
  const std::chrono::year y{year};
  std::int64_t day = 0;
  switch (change.kind) {
    case Kind::kJulian1: {
      // Days 1 to 365, February 29 never counted.
      day = sys_days{y / January / 1}.time_since_epoch().count() + change.day - 1;
      if (y.is_leap() && change.day >= 60) {
        ++day;
      }
      break;
    }
    case Kind::kJulian0:
      day = sys_days{y / January / 1}.time_since_epoch().count() + change.day;
      break;
    case Kind::kMonthWeekDay: {
      const std::chrono::month m{static_cast<unsigned>(change.month)};
      const weekday wd{static_cast<unsigned>(change.day)};
      day =
          change.week == 5
              ? sys_days{y / m / wd[last]}.time_since_epoch().count()
              : sys_days{y / m / wd[static_cast<unsigned>(change.week)]}.time_since_epoch().count();
      break;
    }
  }
  return day;
}

}  // namespace

std::optional<PosixTzRule> parsePosixTzRule(std::string_view text) {
  Reader in(text);
  PosixTzRule rule;
  // POSIX offsets count hours west of Greenwich; ours count seconds east.
  const auto standard = in.name() ? in.duration(24) : std::nullopt;
  if (!standard) {
    return std::nullopt;
  }
  rule.standardOffset = -*standard;
  if (in.done()) {
    return rule;
  }
  if (!in.name()) {
    return std::nullopt;
  }
  rule.hasDaylight = true;
  rule.daylightOffset = rule.standardOffset + 3600;
  if (!in.peek(',')) {
    const auto daylight = in.duration(24);
    if (!daylight) {
      return std::nullopt;
    }
    rule.daylightOffset = -*daylight;
  }
  // An offset is less than 25 hours either way, as a zone file's are: the default daylight time
  // of a standard time 24 hours east ("XST-24XDT") would be 25 hours ahead.
  if (rule.daylightOffset >= 25 * 3600) {
    return std::nullopt;
  }
  // Without a rule POSIX leaves the dates to the system: such a string is not one we can follow.
  const auto start = in.take(',') ? in.change() : std::nullopt;
  const auto end = start && in.take(',') ? in.change() : std::nullopt;
  if (!end || !in.done()) {
    return std::nullopt;
  }
  rule.start = *start;
  rule.end = *end;
  return rule;
}

std::int32_t PosixTzRule::offsetAt(std::int64_t utc) const {
  if (!hasDaylight) {
    return standardOffset;
  }
  const sys_days localDay{std::chrono::days{floorDiv(utc + standardOffset, kSecondsPerDay)}};
  const int year = static_cast<int>(std::chrono::year_month_day{localDay}.year());
  const std::int64_t startUtc =
      changeDay(start, year) * kSecondsPerDay + start.time - standardOffset;
  const std::int64_t endUtc = changeDay(end, year) * kSecondsPerDay + end.time - daylightOffset;
  const bool daylight =
      startUtc < endUtc ? utc >= startUtc && utc < endUtc : !(utc >= endUtc && utc < startUtc);
  return daylight ? daylightOffset : standardOffset;
}

}  // namespace netcheck
