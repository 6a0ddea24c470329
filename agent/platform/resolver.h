#pragma once

#include <string>
#include <vector>

namespace netcheck {

// What the operating system's resolver gave for one name, asked for IPv4 and IPv6 at once: its
// addresses in the order given, each 4 bytes (IPv4) or 16 bytes (IPv6); or, when it failed, the
// cause in words ("no such host" for a name that does not exist).
struct SystemLookup {
  bool ok = false;
  std::vector<std::string> addresses;
  std::string cause;
};

// Asks the resolver, with no time limit of its own. domain holds no NUL byte.
SystemLookup lookUpWithSystemResolver(const std::string& domain);

}  // namespace netcheck
