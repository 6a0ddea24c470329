#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace netcheck {

// The record of one check run: everything the run found, as eight texts (bytes, UTF-8 by intent).
struct ClientData {
  std::string School;
  std::string LocalIP;
  std::string PublicIP;
  std::string ConfiguredDNS;
  std::string InterfacesInfo;
  std::string Routes;
  std::string OutboundIF;
  std::string C4Result;
};

// Appends text as a JSON string: HTML-safe escapes for < > &, \u2028 and \u2029 escaped, and one
// \ufffd for every byte at which no valid UTF-8 sequence begins.
void appendJsonString(std::string& out, std::string_view text);

// The character that a two-character JSON escape stands for (\" \\ \/ \b \f \n \r \t), given the
// character after the backslash; nothing for any other character, \u included.
std::optional<char> jsonShortEscape(char escaped);

// The upload body: one compact JSON object with all eight members in field order.
std::string encodeClientData(const ClientData& record);

}  // namespace netcheck
