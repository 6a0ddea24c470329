#pragma once

#include <string>
#include <string_view>

namespace netcheck {

// The carrier word that one answer address of the probe domain indicates: "移动", "电信", "联通",
// "教育网", or "未知" when it indicates none. Any text is accepted, also one that is no address;
// the tests run in a fixed order (the 198.18.0.0/15 range on the parsed address, then the c612 and
// c613 fragments on the raw text, then the four known answer texts byte for byte).
std::string getIPISP(std::string_view address);

}  // namespace netcheck
