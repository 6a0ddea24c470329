#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace netcheck {

// The addresses that one DNS reply gives for its question, of one family (AF_INET: A records,
// 4 bytes each; AF_INET6: AAAA records, 16 bytes each), in the order of the reply, duplicates
// kept, CNAME chains inside the reply followed. `status` is an ARES_* code: ARES_SUCCESS only
// with at least one address, ARES_ENODATA for none, ARES_EBADRESP for a reply that cannot be read.
struct AddressReply {
  int status = 0;
  std::vector<std::string> addresses;
};

AddressReply parseAddressReply(int family, const unsigned char* reply, std::size_t size);

}  // namespace netcheck
