#include "agent/dnsprobe/carrier.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

TEST(GetIPISP, ClassifiesByRangeThenFragmentThenKnownText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      // Range test on the parsed address, both ends and just outside.
      {"198.18.0.0", "移动"},
      {"198.18.7.1", "移动"},
      {"198.19.255.255", "移动"},
      {"198.17.255.255", "未知"},
      {"198.20.0.0", "未知"},
      {"199.18.0.1", "未知"},
      // IPv4-mapped counts as IPv4; any other IPv6 form of the range does not.
      {"::ffff:198.18.0.1", "移动"},
      {"::FFFF:198.19.0.1", "移动"},
      {"::198.18.0.1", "未知"},         // IPv4-compatible, not mapped: ::c612:1
      {"64:ff9b::198.18.0.1", "未知"},  // the text holds no fragment, the address is not mapped
      // A zone makes the text unparsed; the fragment test still applies to the text.
      {"::ffff:198.18.0.1%en0", "未知"},
      {"fe80::c612:1%en0", "移动"},
      // Fragment test on the raw text, case-sensitive, anywhere in the text.
      {"2001:db8::c612:1", "移动"},
      {"64:ff9b::c613:a", "移动"},
      {"2001:db8::C612:1", "未知"},
      {"2001:db8::1", "未知"},
      {"xc612", "移动"},
      {"c613", "移动"},
      {"c61", "未知"},
      // Known answer texts, compared byte for byte.
      {"112.0.0.139", "移动"},
      {"218.0.0.189", "电信"},
      {"221.0.0.130", "联通"},
      {"166.111.0.61", "教育网"},
      {"::ffff:112.0.0.139", "未知"},
      {"::ffff:218.0.0.189", "未知"},
      {"166.111.0.6", "未知"},
      {"112.0.0.139 ", "未知"},
      {" 218.0.0.189", "未知"},
      {"218.000.0.189", "未知"},
      {"218.0.0.1890", "未知"},
      // Texts that are no address.
      {"", "未知"},
      {"not an address", "未知"},
      {std::string_view("112.0.0.139\0", 12), "未知"},
  };
  for (const auto& [address, carrier] : cases) {
    EXPECT_EQ(getIPISP(address), carrier) << "address: \"" << address << "\"";
  }
}

}  // namespace
}  // namespace netcheck
