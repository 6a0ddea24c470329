#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/record/markers.h"  // kRoutesUnavailable

namespace netcheck {

// How long netstat may run before it is killed and the capture counts as failed.
inline constexpr std::chrono::milliseconds kRoutesTimeLimit = std::chrono::seconds(15);

// The IPv4 routing table as `netstat -rn -f inet` prints it, its standard output byte for byte,
// with netstat found through PATH. kRoutesUnavailable when netstat is not found (or is found only
// in a relative PATH entry), cannot be started, fails, runs past kRoutesTimeLimit, or its output
// cannot be read. Never fails outward. On Windows the system's table in route print's layout
// (formatRoutePrint), or kRoutesUnavailable when it cannot be read.
std::string getRoutes();

// macOS and Linux: the same with the PATH value given (nothing: PATH unset) and a time limit of
// the caller's.
std::string captureRoutes(const std::optional<std::string>& pathValue,
                          std::chrono::milliseconds timeLimit);

}  // namespace netcheck
