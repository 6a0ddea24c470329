/*
 * Tests the interfaces, configured DNS and outbound interface texts two ways: by formatting value
 * lists and parsing them back, and by parsing hand-written texts, including malformed ones and
 * arbitrary bytes.
 */
#include "common/record/interface_entries.h"

#include <gtest/gtest.h>

#include "common/text/ascii.h"

namespace netcheck {
namespace {

TEST(InterfaceEntries, WrittenEntriesParseBack) {
  using List = std::vector<InterfaceDetails>;
  const List cases[] = {
      {},
      {{"en0", {"192.168.1.23"}, {"192.168.1.1"}}},
      {{"以太网 2", {"10.0.0.2", "10.0.0.3"}, {"10.0.0.53", "2001:db8::53"}},
       {"WLAN", {"192.168.1.5"}, {}},
       {"utun4", {"10.8.0.2"}, {"fe80::1"}}},
      {{"", {"10.0.0.1"}, {}}, {"Wi-Fi (5 GHz)", {}, {}}},
  };
  for (const auto& interfaces : cases) {
    const std::string text = formatInterfacesInfo(interfaces);
    EXPECT_EQ(parseInterfacesInfo(text), interfaces) << text;
  }
  EXPECT_EQ(formatInterfacesInfo(cases[2]),
            "以太网 2|10.0.0.2,10.0.0.3|10.0.0.53,2001:db8::53;WLAN|192.168.1.5|;"
            "utun4|10.8.0.2|fe80::1");
}

TEST(InterfaceEntries, ReadsAnyTextSoThatItsListsJoinBackToIt) {
  struct Case {
    std::string text;
    std::vector<std::vector<std::string>> cells;  // name, IPs joined, DNS joined
  };
  // Each list is compared joined with ','. For example, "b|1,,2|3|4|" reads as name "b", IPs "1",
  // "" and "2", and one DNS item "3|4|", since everything past the second bar is DNS text.
  const Case cases[] = {
      {"", {}},
      {"en0", {{"en0", "", ""}}},
      {"en0|1.2.3.4", {{"en0|1.2.3.4", "", ""}}},
      {";", {{"", "", ""}, {"", "", ""}}},
      {"a||;b|1,,2|3|4|", {{"a", "", ""}, {"b", "1,,2", "3|4|"}}},
      {"x|,|,", {{"x", ",", ","}}},
      {std::string("\xff\x00|\xe4|;", 6), {{std::string("\xff\x00", 2), "\xe4", ""}, {"", "", ""}}},
  };
  for (const auto& c : cases) {
    const auto entries = parseInterfacesInfo(c.text);
    ASSERT_EQ(entries.size(), c.cells.size()) << c.text;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].Name, c.cells[i][0]) << c.text;
      EXPECT_EQ(joinTexts(entries[i].IPs, ","), c.cells[i][1]) << c.text;
      EXPECT_EQ(joinTexts(entries[i].DNS, ","), c.cells[i][2]) << c.text;
    }
  }
  // Joined cells cannot show where items were split, so this list is also checked item by item.
  EXPECT_EQ(parseInterfacesInfo("a|1,,2|")[0].IPs, (std::vector<std::string>{"1", "", "2"}));
}

TEST(InterfaceEntries, ConfiguredDnsParsesBackAndReadsLooseSpacing) {
  using Servers = std::vector<std::string_view>;
  const std::vector<std::vector<std::string>> lists = {
      {}, {"10.0.0.53"}, {"10.0.0.53", "2001:db8::53", "fe80::1%en0"}};
  for (const auto& servers : lists) {
    const std::string text = formatConfiguredDns(servers);
    // The parsed servers are views into text, which lives until the comparison ends.
    EXPECT_EQ(parseConfiguredDns(text), Servers(servers.begin(), servers.end())) << text;
  }
  EXPECT_EQ(formatConfiguredDns(lists[2]), "10.0.0.53, 2001:db8::53, fe80::1%en0");
  // "a,,b," keeps empty servers in the middle and at the end, unlike an all-blank text, which
  // gives none.
  const std::pair<std::string_view, Servers> cases[] = {
      {"", {}},
      {" \t ", {}},
      {"a,b", {"a", "b"}},
      {"\ta ,  b\t", {"a", "b"}},
      {"a,,b,", {"a", "", "b", ""}},
      {",", {"", ""}},
  };
  for (const auto& [text, servers] : cases) {
    EXPECT_EQ(parseConfiguredDns(text), servers) << text;
  }
}

TEST(InterfaceEntries, OutboundInterfaceNameIsAllBeforeTheLastOpening) {
  const std::pair<std::string, std::string> cases[] = {
      {"以太网 2", "10.0.0.2"},
      {"Wi-Fi (5 GHz)", "192.168.1.5"},
      {"未知", "2001:db8::1"},
      {"", ""},
  };
  for (const auto& [name, address] : cases) {
    const std::string text = formatOutboundInterface(name, address);
    // Names with spaces or their own " (" read back, because the split is at the last " (", which
    // the formatter adds before the address.
    EXPECT_EQ(outboundInterfaceName(text), name) << text;
  }
  EXPECT_EQ(formatOutboundInterface("以太网 2", "10.0.0.2"), "以太网 2 (10.0.0.2)");
  EXPECT_EQ(outboundInterfaceName("en0"), "en0");
  // An empty text has no " (", so the whole empty text comes back.
  EXPECT_EQ(outboundInterfaceName(""), "");
}

}  // namespace
}  // namespace netcheck
