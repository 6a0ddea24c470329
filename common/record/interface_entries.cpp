/*
 * Writes and reads the text forms of three report fields: the interfaces list, the configured DNS
 * servers and the outbound interface. Formatting joins parts with fixed separators and escapes
 * nothing. Parsing splits on the same separators with splitTexts and accepts any bytes. As a
 * result, format then parse gives the values back unless a name or item holds a separator, or a
 * list holds a single empty text, which reads back as no items.
 */
#include "common/record/interface_entries.h"

#include "common/text/ascii.h"

namespace netcheck {
namespace {

constexpr std::string_view kInterfaceSeparator = ";";
constexpr std::string_view kPartSeparator = "|";
constexpr std::string_view kListSeparator = ",";
constexpr std::string_view kAddressOpen = " (";
constexpr std::string_view kServerSeparator = ", ";

// Maps the empty text to no items, rather than splitTexts's single empty piece, so an empty IP or
// DNS list survives format and parse. "1,,2" still gives three items with an empty middle.
std::vector<std::string> listOf(std::string_view text) {
  std::vector<std::string> items;
  if (!text.empty()) {
    for (const std::string_view item : splitTexts(text, kListSeparator)) {
      items.emplace_back(item);
    }
  }
  return items;
}

}  // namespace

std::string formatInterfacesInfo(const std::vector<InterfaceDetails>& interfaces) {
  std::string out;
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    if (i > 0) {
      out += kInterfaceSeparator;
    }
    out += interfaces[i].Name;
    out += kPartSeparator;
    out += joinTexts(interfaces[i].IPs, kListSeparator);
    out += kPartSeparator;
    out += joinTexts(interfaces[i].DNS, kListSeparator);
  }
  return out;
}

std::vector<InterfaceDetails> parseInterfacesInfo(std::string_view text) {
  std::vector<InterfaceDetails> entries;
  if (text.empty()) {
    return entries;
  }
  for (const std::string_view piece : splitTexts(text, kInterfaceSeparator)) {
    const auto first = piece.find(kPartSeparator);
    const auto second =
        first == std::string_view::npos ? first : piece.find(kPartSeparator, first + 1);
    if (second == std::string_view::npos) {
      entries.push_back({std::string(piece), {}, {}});
      continue;
    }
    entries.push_back({std::string(piece.substr(0, first)),
                       listOf(piece.substr(first + 1, second - first - 1)),
                       listOf(piece.substr(second + 1))});
  }
  return entries;
}

std::string formatConfiguredDns(const std::vector<std::string>& servers) {
  return joinTexts(servers, kServerSeparator);
}

std::vector<std::string_view> parseConfiguredDns(std::string_view text) {
  std::vector<std::string_view> servers;
  // A text of only spaces and tabs gives no servers. Otherwise every comma yields a piece, so ","
  // gives two empty servers.
  if (trimAsciiSpace(text).empty()) {
    return servers;
  }
  for (const std::string_view piece : splitTexts(text, kListSeparator)) {
    // Trimming each piece lets "a,b" read like "a, b", the form formatConfiguredDns writes.
    servers.push_back(trimAsciiSpace(piece));
  }
  return servers;
}

std::string formatOutboundInterface(std::string_view name, std::string_view address) {
  std::string out(name);
  out += kAddressOpen;
  out += address;
  out += ')';
  return out;
}

std::string_view outboundInterfaceName(std::string_view outboundIf) {
  return outboundIf.substr(0, outboundIf.rfind(kAddressOpen));
}

}  // namespace netcheck
