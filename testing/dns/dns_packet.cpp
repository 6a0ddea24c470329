/*
 * Encodes and decodes DNS messages in wire form for tests. parseDnsQuery reads the header and the
 * single question of an incoming packet. DnsPacketBuilder gathers an id, flags, questions and
 * answer records through chained setters, and build() writes them in header, question, answer
 * order with big-endian fields and uncompressed names from encodeDnsName. replyTo links the two by
 * turning a parsed query into a builder that echoes it.
 */
#include "testing/dns/dns_packet.h"

#include "common/netaddr/netaddr.h"

namespace netcheck::testing {
namespace {

// Bits of the header's flags word: QR at the top, then TC, RD and RA; the low four bits hold the
// rcode.
constexpr std::uint16_t kFlagResponse = 0x8000;
constexpr std::uint16_t kFlagTruncated = 0x0200;
constexpr std::uint16_t kFlagRecursionDesired = 0x0100;
constexpr std::uint16_t kFlagRecursionAvailable = 0x0080;
// Six 16-bit fields: id, flags, and the question, answer, authority and additional counts.
constexpr std::size_t kHeaderSize = 12;

// Network byte order: 0x1234 is written as 0x12 then 0x34.
void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value >> 16));
  put16(out, static_cast<std::uint16_t>(value & 0xffff));
}

// The caller must keep at + 1 inside the span, since operator[] does no check.
std::uint16_t get16(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::uint16_t>((in[at] << 8) | in[at + 1]);
}

}  // namespace

std::vector<std::uint8_t> encodeDnsName(std::string_view name) {
  std::vector<std::uint8_t> out;
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  out.push_back(0);
  return out;
}

std::optional<DnsQuery> parseDnsQuery(std::span<const std::uint8_t> packet) {
  // Offset 4 is the question count; a packet with any count other than one is refused.
  if (packet.size() < kHeaderSize || get16(packet, 4) != 1) {
    return std::nullopt;
  }
  DnsQuery query;
  query.id = get16(packet, 0);
  query.flags = get16(packet, 2);
  std::size_t at = kHeaderSize;
  while (true) {
    if (at >= packet.size()) {
      return std::nullopt;
    }
    // A zero length byte ends the name; compression pointers have the top bits set, exceed 63 and
    // are refused.
    const std::size_t length = packet[at++];
    if (length == 0) {
      break;
    }
    if (length > 63 || at + length > packet.size()) {
      return std::nullopt;
    }
    if (!query.name.empty()) {
      query.name += '.';
    }
    query.name.append(reinterpret_cast<const char*>(packet.data() + at), length);
    at += length;
  }
  // The type and class need four more bytes after the name; anything after them is ignored.
  if (at + 4 > packet.size()) {
    return std::nullopt;
  }
  query.type = get16(packet, at);
  query.qclass = get16(packet, at + 2);
  return query;
}

DnsPacketBuilder DnsPacketBuilder::replyTo(const DnsQuery& query) {
  DnsPacketBuilder builder;
  builder.id_ = query.id;
  // Only RD is copied from the query; opcode and rcode stay zero, so a reply starts as NOERROR.
  builder.flags_ = static_cast<std::uint16_t>(kFlagResponse | kFlagRecursionAvailable |
                                              (query.flags & kFlagRecursionDesired));
  // The parsed question is repeated with its name, type and class.
  builder.questions_.push_back(query);
  return builder;
}

DnsPacketBuilder DnsPacketBuilder::query(std::uint16_t id, std::string_view name,
                                         std::uint16_t type) {
  DnsPacketBuilder builder;
  builder.id_ = id;
  builder.flags_ = kFlagRecursionDesired;
  builder.question(name, type);
  return builder;
}

DnsPacketBuilder& DnsPacketBuilder::id(std::uint16_t value) {
  id_ = value;
  return *this;
}

DnsPacketBuilder& DnsPacketBuilder::flags(std::uint16_t value) {
  flags_ = value;
  return *this;
}

DnsPacketBuilder& DnsPacketBuilder::rcode(std::uint8_t value) {
  // Replaces only the low four bits: rcode(3) on flags 0x8180 gives 0x8183.
  flags_ = static_cast<std::uint16_t>((flags_ & ~0x000f) | (value & 0x0f));
  return *this;
}

DnsPacketBuilder& DnsPacketBuilder::truncated(bool value) {
  flags_ =
      static_cast<std::uint16_t>(value ? (flags_ | kFlagTruncated) : (flags_ & ~kFlagTruncated));
  return *this;
}

DnsPacketBuilder& DnsPacketBuilder::question(std::string_view name, std::uint16_t type,
                                             std::uint16_t qclass) {
  DnsQuery q;
  q.name = std::string(name);
  q.type = type;
  q.qclass = qclass;
  questions_.push_back(q);
  return *this;
}

DnsPacketBuilder& DnsPacketBuilder::answerA(std::string_view name, std::string_view ipv4,
                                            std::uint32_t ttl) {
  // An address that does not parse adds no record, so the answer count does not grow either.
  if (const auto bytes = parseIPv4(ipv4)) {
    answerRaw(name, kTypeA, *bytes, ttl);
  }
  return *this;
}

DnsPacketBuilder& DnsPacketBuilder::answerAaaa(std::string_view name, std::string_view ipv6,
                                               std::uint32_t ttl) {
  if (const auto bytes = parseIPv6(ipv6)) {
    answerRaw(name, kTypeAaaa, *bytes, ttl);
  }
  return *this;
}

DnsPacketBuilder& DnsPacketBuilder::answerCname(std::string_view name, std::string_view target,
                                                std::uint32_t ttl) {
  // The target's uncompressed wire form becomes the rdata.
  return answerRaw(name, kTypeCname, encodeDnsName(target), ttl);
}

DnsPacketBuilder& DnsPacketBuilder::answerRaw(std::string_view name, std::uint16_t type,
                                              std::span<const std::uint8_t> rdata,
                                              std::uint32_t ttl) {
  // Records added this way always have class IN.
  answers_.push_back(Record{std::string(name), type, kClassIn, ttl, {rdata.begin(), rdata.end()}});
  return *this;
}

std::vector<std::uint8_t> DnsPacketBuilder::build() const {
  std::vector<std::uint8_t> out;
  put16(out, id_);
  put16(out, flags_);
  // The counts come from the vectors, so they match the sections written below; the authority and
  // additional counts are always zero.
  put16(out, static_cast<std::uint16_t>(questions_.size()));
  put16(out, static_cast<std::uint16_t>(answers_.size()));
  put16(out, 0);
  put16(out, 0);
  for (const auto& q : questions_) {
    const auto name = encodeDnsName(q.name);
    out.insert(out.end(), name.begin(), name.end());
    put16(out, q.type);
    put16(out, q.qclass);
  }
  for (const auto& record : answers_) {
    const auto name = encodeDnsName(record.name);
    out.insert(out.end(), name.begin(), name.end());
    put16(out, record.type);
    put16(out, record.qclass);
    put32(out, record.ttl);
    // RDLENGTH is taken from the rdata, so bytes given to answerRaw are framed correctly whatever
    // they hold.
    put16(out, static_cast<std::uint16_t>(record.rdata.size()));
    out.insert(out.end(), record.rdata.begin(), record.rdata.end());
  }
  return out;
}

}  // namespace netcheck::testing
