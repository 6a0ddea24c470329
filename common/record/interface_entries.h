#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

// One network interface as the report lists it: its system name (spaces and any UTF-8 allowed),
// its address texts and its DNS server texts.
struct InterfaceDetails {
  std::string Name;
  std::vector<std::string> IPs;
  std::vector<std::string> DNS;

  bool operator==(const InterfaceDetails&) const = default;
};

// The interfaces field: entries "name|ip,ip|dns,dns" joined by ";"; the empty text for none.
// Nothing is escaped: a name holding ";" or "|" cannot be told apart from the separators, which
// agents already handed out write the same way.
std::string formatInterfacesInfo(const std::vector<InterfaceDetails>& interfaces);

// The entries of an interfaces text in order, one for every ";"-separated piece; the empty text
// has none. A piece with fewer than two "|" is kept as a name alone. Everything after the second
// "|" is the DNS list (further "|" included), and an empty list text is an empty list, so that
// joining each list with "," gives back the text as written. Any bytes are accepted.
std::vector<InterfaceDetails> parseInterfacesInfo(std::string_view text);

// The configured DNS field: the server texts joined by ", ".
std::string formatConfiguredDns(const std::vector<std::string>& servers);

// The servers of a configured DNS text: the pieces between its commas, without spaces and tabs at
// either end (so also ones written with "," alone); none when the text holds nothing else. A piece
// may be empty ("a,,b"). Any bytes are accepted.
std::vector<std::string_view> parseConfiguredDns(std::string_view text);

// The outbound interface field: "name (address)".
std::string formatOutboundInterface(std::string_view name, std::string_view address);

// The name in an outbound interface text: all before the last " (", spaces in the name
// included (an address holds no " ("); the whole text when it has no " (".
std::string_view outboundInterfaceName(std::string_view outboundIf);

}  // namespace netcheck
