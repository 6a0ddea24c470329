#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace netcheck {

// The record of one check run: everything the run found, as eight texts (bytes, UTF-8 by intent).
// A field with an inner format is written and read only by its pair of functions named here
// (common/record/interface_entries.h and probe_answers.h); markers.h holds the texts that stand in
// for what the agent could not learn.
struct ClientData {
  std::string School;
  std::string LocalIP;
  std::string PublicIP;
  std::string ConfiguredDNS;   // formatConfiguredDns, parseConfiguredDns
  std::string InterfacesInfo;  // formatInterfacesInfo, parseInterfacesInfo
  std::string Routes;          // or kRoutesUnavailable
  std::string OutboundIF;      // formatOutboundInterface, outboundInterfaceName
  std::string C4Result;        // formatProbeAnswers, parseProbeAnswers; or formatProbeFailure

  bool operator==(const ClientData&) const = default;
};

// Whether a collector refuses a record without the field, or stores the field's default.
enum class FieldPresence { kRequired, kOptional };

// One field of a record: its member, and its name as the upload's JSON key, which is also the
// name of its column in the collector's store.
template <typename Record>
struct RecordField {
  std::string_view key;
  std::string Record::*member;
  // The most bytes of the field (decoded) that the collector accepts; a longer one refuses the
  // whole report. Each is many times what a real run produces (a routing table of several hundred
  // lines, a dozen interfaces), and together they stay well under the bound on the whole body.
  std::size_t limit = 0;
  // The record version whose agents first sent the field. Agents already in schools' hands send
  // only the fields of their own version, and nothing on the wire says which version that is:
  // every field after version 1 is optional, and a record without it gets `fallback`.
  int since = 1;
  FieldPresence presence = FieldPresence::kRequired;
  std::string_view fallback;
};
using ClientDataField = RecordField<ClientData>;

// The record's fields in their order: the JSON writer, the collector's parser, its store and its
// exports all go over this one list. A new field is a line here, of the next version and
// optional with a default (and a migration of the store); a field is never removed or made
// required, so that the collector takes the records of every agent ever handed out.
inline constexpr std::array<ClientDataField, 8> kClientDataFields = {{
    {"school", &ClientData::School, 1024, 1, FieldPresence::kRequired, {}},
    {"local_ip", &ClientData::LocalIP, 1024, 1, FieldPresence::kRequired, {}},
    {"public_ip", &ClientData::PublicIP, 1024, 1, FieldPresence::kRequired, {}},
    {"configured_dns", &ClientData::ConfiguredDNS, 4096, 1, FieldPresence::kRequired, {}},
    {"interfaces_info", &ClientData::InterfacesInfo, 16384, 1, FieldPresence::kRequired, {}},
    {"routes", &ClientData::Routes, 65536, 1, FieldPresence::kRequired, {}},
    {"outbound_if", &ClientData::OutboundIF, 1024, 1, FieldPresence::kRequired, {}},
    {"c4_result", &ClientData::C4Result, 4096, 1, FieldPresence::kRequired, {}},
}};

// Whether a field table keeps the rules above: version 1 fields required, later ones optional,
// versions never going down, keys distinct.
template <typename Record, std::size_t N>
constexpr bool isCompatibleFieldTable(const std::array<RecordField<Record>, N>& fields) {
  int version = 1;
  for (std::size_t i = 0; i < N; ++i) {
    const auto& field = fields[i];
    if (field.since < version ||
        (field.since == 1) != (field.presence == FieldPresence::kRequired)) {
      return false;
    }
    version = field.since;
    for (std::size_t j = 0; j < i; ++j) {
      if (fields[j].key == field.key) {
        return false;
      }
    }
  }
  return true;
}
static_assert(isCompatibleFieldTable(kClientDataFields));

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
