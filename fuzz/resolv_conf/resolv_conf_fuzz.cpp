// Feeds arbitrary bytes to the resolv.conf parser. Besides memory errors, it stops on any server
// text that is not an address literal or that does not stand in the input as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/netsurvey/resolv_conf.h"
#include "common/netaddr/netaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& server : netcheck::parseResolvConf(text)) {
    const bool literal =
        netcheck::parseIPv4(server).has_value() || netcheck::parseIPv6(server).has_value();
    if (!literal || server.empty() || text.find(server) == std::string_view::npos) {
      std::abort();
    }
  }
  return 0;
}
