#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace netcheck::testing {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCname = 5;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kClassIn = 1;

inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeFormErr = 1;
inline constexpr std::uint8_t kRcodeServFail = 2;
inline constexpr std::uint8_t kRcodeNxDomain = 3;
inline constexpr std::uint8_t kRcodeRefused = 5;

// The header and first question of a DNS query, as a test responder needs them.
struct DnsQuery {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::string name;  // dotted, no trailing dot, as written in the query
  std::uint16_t type = 0;
  std::uint16_t qclass = 0;
};

// Reads a query with exactly one question and uncompressed labels; nothing for anything else.
std::optional<DnsQuery> parseDnsQuery(std::span<const std::uint8_t> packet);

// Builds DNS messages field by field, so that tests state what a reply holds instead of typing
// bytes. Names are written uncompressed. Out-of-range texts (a label over 63 bytes, an address
// that does not parse) are written as given where possible and otherwise left out, so that a
// test can also build broken packets with answerRaw.
class DnsPacketBuilder {
 public:
  // A response to `query`: same id, RD copied, QR and RA set, the question repeated.
  static DnsPacketBuilder replyTo(const DnsQuery& query);
  // A query for `name` and `type` with RD set.
  static DnsPacketBuilder query(std::uint16_t id, std::string_view name, std::uint16_t type);

  DnsPacketBuilder& id(std::uint16_t value);
  DnsPacketBuilder& flags(std::uint16_t value);
  DnsPacketBuilder& rcode(std::uint8_t value);
  DnsPacketBuilder& truncated(bool value = true);
  DnsPacketBuilder& question(std::string_view name, std::uint16_t type,
                             std::uint16_t qclass = kClassIn);
  DnsPacketBuilder& answerA(std::string_view name, std::string_view ipv4, std::uint32_t ttl = 60);
  DnsPacketBuilder& answerAaaa(std::string_view name, std::string_view ipv6,
                               std::uint32_t ttl = 60);
  DnsPacketBuilder& answerCname(std::string_view name, std::string_view target,
                                std::uint32_t ttl = 60);
  DnsPacketBuilder& answerRaw(std::string_view name, std::uint16_t type,
                              std::span<const std::uint8_t> rdata, std::uint32_t ttl = 60);

  std::vector<std::uint8_t> build() const;

 private:
  struct Record {
    std::string name;
    std::uint16_t type;
    std::uint16_t qclass;
    std::uint32_t ttl;
    std::vector<std::uint8_t> rdata;
  };
  std::uint16_t id_ = 0;
  std::uint16_t flags_ = 0;
  std::vector<DnsQuery> questions_;
  std::vector<Record> answers_;
};

// The name in DNS wire form (length-prefixed labels, a zero byte at the end).
std::vector<std::uint8_t> encodeDnsName(std::string_view name);

}  // namespace netcheck::testing
