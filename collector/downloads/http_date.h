#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace netcheck {

// A time as HTTP writes it (IMF-fixdate): "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::time_t time);
// The time of an IMF-fixdate; nothing for any other text (the obsolete forms included: a
// condition that cannot be read is not applied).
std::optional<std::time_t> parseHttpDate(std::string_view text);

}  // namespace netcheck
