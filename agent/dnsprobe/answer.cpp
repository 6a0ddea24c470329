/*
 * Turns the raw address byte strings from a lookup into the probe's answer text, pairing each
 * address with its carrier word; IPv4 forms win, and IPv6 is written only when no IPv4 form
 * exists.
 */
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "agent/dnsprobe/carrier.h"
#include "agent/dnsprobe/probe.h"
#include "common/netaddr/netaddr.h"
#include "common/record/probe_answers.h"

namespace netcheck {
namespace {

// Reads the string's bytes as unsigned without copying them; the span is valid only while address
// lives.
std::span<const std::uint8_t> bytesOf(const std::string& address) {
  return {reinterpret_cast<const std::uint8_t*>(address.data()), address.size()};
}

// The IPv4 form: a 4-byte address itself, or the last four bytes of ::ffff:a.b.c.d.
std::optional<IPv4Bytes> ipv4Form(const std::string& address) {
  const auto bytes = bytesOf(address);
  if (bytes.size() == 4) {
    IPv4Bytes v4{};
    std::copy(bytes.begin(), bytes.end(), v4.begin());
    return v4;
  }
  if (bytes.size() == 16) {
    IPv6Bytes v6{};
    std::copy(bytes.begin(), bytes.end(), v6.begin());
    return unmapIPv4(v6);
  }
  return std::nullopt;
}

ProbeAnswer answerFor(std::string text) {
  std::string carrier = getIPISP(text);
  return {std::move(text), std::move(carrier)};
}

}  // namespace

std::string buildProbeAnswer(const std::vector<std::string>& addresses) {
  std::vector<ProbeAnswer> answers;
  for (const auto& address : addresses) {
    if (const auto v4 = ipv4Form(address)) {
      answers.push_back(answerFor(formatIPv4(*v4)));
    }
  }
  // This pass runs only when no IPv4 form exists, so only 16-byte addresses remain here; lengths
  // other than 4 and 16 are skipped.
  if (answers.empty()) {
    for (const auto& address : addresses) {
      if (address.size() == 4 || address.size() == 16) {
        answers.push_back(answerFor(formatAddress(bytesOf(address))));
      }
    }
  }
  return formatProbeAnswers(answers);
}

}  // namespace netcheck
