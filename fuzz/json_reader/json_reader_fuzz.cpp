// Feeds arbitrary bytes to the address reply reader, whole and in two pieces split at a point
// taken from the input, and checks that both readings agree: a reply must decode the same however
// the network cuts it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/collection_client/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto whole = netcheck::decodeIpReply(body);

  const std::size_t cut = size == 0 ? 0 : static_cast<std::size_t>(data[0]) % (size + 1);
  netcheck::IpReplyReader reader;
  reader.feed(body.substr(0, cut));
  reader.feed(body.substr(cut));
  const bool done = reader.finish() == netcheck::IpReplyReader::Status::kDone;
  if (done != whole.has_value() || (done && reader.ip() != *whole)) {
    std::abort();
  }
  return 0;
}
