// Feeds arbitrary bytes to the dashboard's Cookie header reader. Names and values come out of the
// header (quotes taken off), so together they are never longer than the header.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collector/http/form.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  std::size_t total = 0;
  for (const auto& [name, value] : netcheck::parseCookieHeader(header)) {
    total += name.size() + value.size();
  }
  if (total > size) {
    __builtin_trap();
  }
  return 0;
}
