// Feeds arbitrary bytes to the carrier-ranges reader as the ranges file. A refused file must say
// which line is wrong; an accepted one must answer for any address, and a range it holds must
// name a carrier for the range's own base address.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "collector/ingest/analysis.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto ranges = netcheck::CarrierRanges::parse(text, error);
  if (!ranges) {
    if (error.empty()) {
      __builtin_trap();
    }
    return 0;
  }
  // Every line that starts with a range names a carrier for its base address (a more specific
  // range may name another, but never none).
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto blank = line.find_first_of(" \t");
    if (blank == std::string_view::npos) {
      continue;
    }
    if (const auto range = netcheck::parseCidr(line.substr(0, blank))) {
      if (ranges->carrierOf(netcheck::formatIpAddress(range->base)).empty()) {
        __builtin_trap();
      }
    }
  }
  // Any address text taken from the input is answered without failing.
  (void)ranges->carrierOf(text.substr(0, 64));
  return 0;
}
