// Feeds arbitrary bytes to the client address walk over X-Forwarded-For (entries may carry a
// port, "a.b.c.d:port" or "[v6]:port"). The input is three lines:
// the peer address, the trusted proxy ranges (comma-separated) and the header value. The answer
// must be the peer itself or an address the header named, and never a trusted one when the header
// named an untrusted address past the trusted ones.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collector/http/client_address.h"

namespace {

std::string_view takeLine(std::string_view& rest) {
  const auto end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view peer = takeLine(rest);
  std::string_view proxies = takeLine(rest);
  const std::string_view header = rest;

  std::vector<netcheck::Cidr> trusted;
  while (!proxies.empty()) {
    const auto comma = proxies.find(',');
    if (auto range = netcheck::parseCidr(proxies.substr(0, comma))) {
      trusted.push_back(*range);
    }
    proxies = comma == std::string_view::npos ? std::string_view() : proxies.substr(comma + 1);
  }

  const std::string client = netcheck::clientAddress(peer, header, trusted);
  const auto peerAddress = netcheck::parseIpAddress(peer);
  if (!peerAddress) {
    if (client != peer) {
      __builtin_trap();
    }
    return 0;
  }
  const auto answer = netcheck::parseIpAddress(client);
  if (!answer || netcheck::formatIpAddress(*answer) != client) {
    __builtin_trap();
  }
  // The answer is the peer or one of the header's entries.
  bool named = *answer == *peerAddress;
  std::string_view entries = header;
  while (!named && !entries.empty()) {
    const auto comma = entries.find(',');
    const auto entry = netcheck::parseForwardedEntry(trimBlanks(entries.substr(0, comma)));
    named = entry && *entry == *answer;
    entries = comma == std::string_view::npos ? std::string_view() : entries.substr(comma + 1);
  }
  const bool peerTrusted = std::any_of(trusted.begin(), trusted.end(), [&](const auto& range) {
    return range.contains(*peerAddress);
  });
  if (!named || (!peerTrusted && *answer != *peerAddress)) {
    __builtin_trap();
  }
  return 0;
}
