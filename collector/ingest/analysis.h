#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/ingest/submission.h"
#include "common/netaddr/cidr.h"

namespace netcheck {

// Address ranges of the carriers' networks, read from lines "CIDR carrier-word" ('#' starts a
// comment). The most specific range that holds an address names its carrier.
class CarrierRanges {
 public:
  // Nothing, with `error` naming the line, when a line is not "CIDR word".
  static std::optional<CarrierRanges> parse(std::string_view text, std::string& error);
  static std::optional<CarrierRanges> load(const std::string& path, std::string& error);

  // The carrier word of the address text, or the empty text when no range holds it.
  std::string carrierOf(std::string_view address) const;

 private:
  std::vector<std::pair<Cidr, std::string>> ranges_;
};

// What the collector derives from a report when it arrives, kept with the row for filtering.
struct Analysis {
  std::string dnsCarriers;   // distinct carrier words of the probe answers, in order, joined by ","
  std::string exitCarrier;   // carrier of the source address by the carrier ranges; empty if none
  bool probeFailed = false;  // the probe's text is its failure text
  bool noDns = false;        // no DNS server configured
  bool publicIpMissing = false;   // the agent could not learn its public address
  bool publicIpMismatch = false;  // the agent's public address is not the source address seen here
  bool privateDnsOnly = false;    // every configured DNS server has a private address
  bool routesMissing = false;     // the routing table could not be captured
  bool dnsCarrierMismatch = false;  // the DNS answers point at another carrier than the exit
};

Analysis analyzeSubmission(const ClientData& report, std::string_view sourceAddress,
                           const CarrierRanges* ranges);

}  // namespace netcheck
