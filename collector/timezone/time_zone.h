#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/timezone/posix_tz_rule.h"

namespace netcheck {

// A time zone as the administrators read the dashboard's times: its name and the offsets from UTC
// it had over time. Built once at start from a TZif file (RFC 8536, versions 1 to 4) or as a fixed
// offset; afterwards it is only read, so one object serves every thread.
class TimeZone {
 public:
  // A zone that is always `offsetSeconds` east of UTC.
  static TimeZone fixed(std::string name, std::int32_t offsetSeconds);
  // The zone from the bytes of a TZif file. Nothing, with `error` set, when the bytes are not a
  // well-formed TZif file: every count in a header is checked against the bytes that follow.
  static std::optional<TimeZone> fromTzif(std::string name, std::string_view bytes,
                                          std::string& error);
  // The zone NAME from the files under `folder` (such as /usr/share/zoneinfo). A name that could
  // leave the folder (empty, "..", a leading "/", a character outside [A-Za-z0-9_+/-]) is refused
  // before any file is opened.
  static std::optional<TimeZone> load(const std::string& folder, std::string_view name,
                                      std::string& error);

  const std::string& name() const { return name_; }
  // Seconds east of UTC at the instant `utc` (seconds since 1970-01-01T00:00:00Z).
  std::int32_t offsetAt(std::int64_t utc) const;

 private:
  struct Transition {
    std::int64_t at;
    std::int32_t offset;
  };

  std::string name_;
  std::int32_t initialOffset_ = 0;       // before the first transition
  std::vector<Transition> transitions_;  // ascending
  std::optional<PosixTzRule> footer_;    // after the last transition, when the file has one
};

// Whether `name` is a zone name that stays inside the zone folder.
bool isSafeZoneName(std::string_view name);

}  // namespace netcheck
