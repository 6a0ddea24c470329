#pragma once

#include <string>
#include <string_view>

namespace netcheck {

// The text as HTML character data or an attribute value in double or single quotes: & < > " '
// become references, and bytes that are not UTF-8 become U+FFFD, so no value can open markup.
std::string escapeHtml(std::string_view text);

}  // namespace netcheck
