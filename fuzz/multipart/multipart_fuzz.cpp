// Feeds arbitrary bytes to the dashboard's multipart/form-data reader: the first line is the
// Content-Type, the rest the body. The parts are pieces of the body: their bodies together are
// never longer than it, and there are never more of them than the bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collector/http/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view type = input.substr(0, newline);
  const std::string_view body =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  const auto parts = netcheck::parseMultipart(type, body);
  if (!parts) {
    return 0;
  }
  std::size_t total = 0;
  for (const auto& part : *parts) {
    total += part.body.size();
  }
  if (total > body.size() || parts->size() > netcheck::kMaxMultipartParts) {
    __builtin_trap();
  }
  return 0;
}
