#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

// The DNS servers of the "nameserver" lines of a resolv.conf text, as written, in file order,
// repeats included. Lines are split at "\n" and trimmed of Unicode white space; a line counts only
// when it begins with exactly "nameserver " (lower case, one space), and its rest, trimmed again,
// must be as a whole a strict IPv4 literal or an IPv6 literal without a zone. Anything else on the
// line (a comment, a port, a second word) makes the line count for nothing.
std::vector<std::string> parseResolvConf(std::string_view text);

// Reads the file at path whole and parses it; a file that cannot be read gives the empty list.
std::vector<std::string> readNameservers(const char* path);

}  // namespace netcheck
