#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace netcheck {

// At most this many pairs are read from one form body, query string or Cookie header; the rest
// are ignored, so a hostile client cannot make the server build an unbounded list.
inline constexpr std::size_t kMaxFormPairs = 256;

// "a=1&b=x+y%21" as (name, value) pairs in their order: '+' is a space, %XX a byte (a malformed
// escape stays as it was written), a pair without '=' has the empty value, empty pairs are
// skipped. Also reads a URL's query string.
std::vector<std::pair<std::string, std::string>> parseFormUrlEncoded(std::string_view body);

// "a=1; b=2" as (name, value) pairs in their order, names and values trimmed of spaces and tabs,
// a value's surrounding double quotes removed; a piece without '=' or with an empty name is
// skipped. Values are not decoded.
std::vector<std::pair<std::string, std::string>> parseCookieHeader(std::string_view header);

// The first value of `name` among `pairs`; empty when there is none.
std::string pairValue(const std::vector<std::pair<std::string, std::string>>& pairs,
                      std::string_view name);

}  // namespace netcheck
