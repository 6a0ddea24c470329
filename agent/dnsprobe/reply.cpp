#include "agent/dnsprobe/reply.h"

#include <ares.h>

namespace netcheck {
namespace {

// The smallest resource record of a family: a one-byte name (the root), type, class, TTL and
// length (10 bytes), and the address. The parsers fill a caller-sized array, so sizing it by the
// reply's length means that no answer of the reply is cut off.
constexpr std::size_t kSmallestRecord = 1 + 10 + 4;

// c-ares takes lengths as int; a DNS message is at most 65535 bytes anyway.
constexpr std::size_t kLargestMessage = 65535;

template <typename Record, typename Parse, typename Copy>
AddressReply parseWith(const unsigned char* reply, std::size_t size, Parse parse, Copy copy) {
  AddressReply out;
  std::vector<Record> records(size / kSmallestRecord + 1);
  int count = static_cast<int>(records.size());
  out.status = parse(reply, static_cast<int>(size), records.data(), &count);
  if (out.status != ARES_SUCCESS) {
    return out;
  }
  for (int i = 0; i < count; ++i) {
    out.addresses.push_back(copy(records[static_cast<std::size_t>(i)]));
  }
  if (out.addresses.empty()) {
    out.status = ARES_ENODATA;  // for example a CNAME with no address behind it
  }
  return out;
}

}  // namespace

AddressReply parseAddressReply(int family, const unsigned char* reply, std::size_t size) {
  if (reply == nullptr || size > kLargestMessage) {
    return AddressReply{ARES_EBADRESP, {}};
  }
  if (family == AF_INET) {
    return parseWith<ares_addrttl>(
        reply, size,
        [](const unsigned char* buf, int len, ares_addrttl* records, int* count) {
          return ares_parse_a_reply(buf, len, nullptr, records, count);
        },
        [](const ares_addrttl& record) {
          return std::string(reinterpret_cast<const char*>(&record.ipaddr), 4);
        });
  }
  return parseWith<ares_addr6ttl>(
      reply, size,
      [](const unsigned char* buf, int len, ares_addr6ttl* records, int* count) {
        return ares_parse_aaaa_reply(buf, len, nullptr, records, count);
      },
      [](const ares_addr6ttl& record) {
        return std::string(reinterpret_cast<const char*>(&record.ip6addr), 16);
      });
}

}  // namespace netcheck
