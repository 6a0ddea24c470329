// Feeds arbitrary bytes to the dashboard's form reader (application/x-www-form-urlencoded).
// Decoding only ever shortens: each field's name and value together are never longer than the
// input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collector/http/form.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::size_t total = 0;
  for (const auto& [name, value] : netcheck::parseFormUrlEncoded(body)) {
    total += name.size() + value.size();
  }
  if (total > size) {
    __builtin_trap();
  }
  return 0;
}
