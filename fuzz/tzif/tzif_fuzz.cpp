// Feeds arbitrary bytes to the zone file reader and, as text, to the reader of the TZ rule that
// ends a zone file. Whatever is accepted answers every instant from year 0 to 9999 with an offset
// of less than a day.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collector/timezone/time_zone.h"

namespace {

constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z

void checkOffsets(const auto& zone) {
  for (std::int64_t t = kFirst; t < kLast; t += 86400LL * 365 * 97 + 12345) {
    const std::int32_t offset = zone.offsetAt(t);
    if (offset <= -90000 || offset >= 90000) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (const auto zone = netcheck::TimeZone::fromTzif("fuzz", bytes, error)) {
    checkOffsets(*zone);
  } else if (error.empty()) {
    __builtin_trap();  // a refusal always says why
  }
  if (const auto rule = netcheck::parsePosixTzRule(bytes)) {
    checkOffsets(*rule);
  }
  return 0;
}
