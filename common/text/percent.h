#pragma once

#include <string>
#include <string_view>

namespace netcheck {

// What a "+" stands for: itself in a URI's parts, a space in an HTML form's fields
// (application/x-www-form-urlencoded).
enum class PlusSign { kKept, kSpace };

// The text with each %XX escape (two hexadecimal digits, either case) turned into its byte. A "%"
// that two hexadecimal digits do not follow is kept as it is, and so is every other byte; the
// result may hold any byte, NUL and invalid UTF-8 included.
std::string percentDecode(std::string_view text, PlusSign plus = PlusSign::kKept);

}  // namespace netcheck
