#pragma once

#include <array>
#include <cstddef>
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

  bool operator==(const ClientData&) const = default;
};

// One field of the record: its member, and its name as the upload's JSON key, which is also the
// name of its column in the collector's store.
struct ClientDataField {
  std::string_view key;
  std::string ClientData::*member;
  // The most bytes of the field (decoded) that the collector accepts; a longer one refuses the
  // whole report. Each is many times what a real run produces (a routing table of several hundred
  // lines, a dozen interfaces), and together they stay well under the bound on the whole body.
  std::size_t limit = 0;
};

// The record's fields in their order: the JSON writer, the collector's parser, its store and its
// exports all go over this one list. A new field is a line here (and a migration of the store).
inline constexpr std::array<ClientDataField, 8> kClientDataFields = {{
    {"school", &ClientData::School, 1024},
    {"local_ip", &ClientData::LocalIP, 1024},
    {"public_ip", &ClientData::PublicIP, 1024},
    {"configured_dns", &ClientData::ConfiguredDNS, 4096},
    {"interfaces_info", &ClientData::InterfacesInfo, 16384},
    {"routes", &ClientData::Routes, 65536},
    {"outbound_if", &ClientData::OutboundIF, 1024},
    {"c4_result", &ClientData::C4Result, 4096},
}};

// The key of the field that `member` holds.
constexpr std::string_view clientDataKey(std::string ClientData::*member) {
  for (const auto& field : kClientDataFields) {
    if (field.member == member) {
      return field.key;
    }
  }
  return {};
}

// Appends text as a JSON string: HTML-safe escapes for < > &, \u2028 and \u2029 escaped, and one
// \ufffd for every byte at which no valid UTF-8 sequence begins.
void appendJsonString(std::string& out, std::string_view text);

// The character that a two-character JSON escape stands for (\" \\ \/ \b \f \n \r \t), given the
// character after the backslash; nothing for any other character, \u included.
std::optional<char> jsonShortEscape(char escaped);

// The upload body: one compact JSON object with all eight members in field order.
std::string encodeClientData(const ClientData& record);

}  // namespace netcheck
