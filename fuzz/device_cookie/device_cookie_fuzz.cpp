// Feeds arbitrary bytes to the device cookie reader as a browser would send them. Whatever it
// accepts must be exactly the cookie that signing its parts gives back: no other text, however
// close, passes for a signed one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "collector/dashboard/device_cookie.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string kKey(64, 'k');
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = netcheck::readDeviceCookie(kKey, text, 1800000000);
  if (read && netcheck::signDeviceCookie(kKey, *read) != text) {
    __builtin_trap();
  }
  return 0;
}
