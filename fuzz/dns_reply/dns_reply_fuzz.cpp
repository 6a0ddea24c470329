// Feeds arbitrary bytes to the probe as the DNS reply for each address family, through the same
// parsing and answer building that a lookup uses.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/dnsprobe/probe.h"
#include "agent/dnsprobe/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto a = netcheck::parseAddressReply(AF_INET, data, size);
  const auto aaaa = netcheck::parseAddressReply(AF_INET6, data, size);
  std::vector<std::string> addresses = a.addresses;
  addresses.insert(addresses.end(), aaaa.addresses.begin(), aaaa.addresses.end());
  for (const auto& address : a.addresses) {
    if (address.size() != 4) {
      __builtin_trap();
    }
  }
  for (const auto& address : aaaa.addresses) {
    if (address.size() != 16) {
      __builtin_trap();
    }
  }
  const std::string answer = netcheck::buildProbeAnswer(addresses);
  if (addresses.empty() != answer.empty()) {
    __builtin_trap();
  }
  return 0;
}
