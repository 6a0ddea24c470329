/*
 * Derives the findings kept with each stored report row. CarrierRanges parses "CIDR word" lines
 * into a list sorted most specific first and maps an address to the first range that holds it.
 * analyzeSubmission combines that exit carrier with the carrier words of the probe's answers, the
 * configured DNS servers, the reported public address and the route capture into one Analysis. A
 * null ranges pointer leaves exitCarrier empty and dnsCarrierMismatch false.
 */
#include "collector/ingest/analysis.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "common/record/interface_entries.h"
#include "common/record/markers.h"
#include "common/record/probe_answers.h"
#include "common/text/ascii.h"

namespace netcheck {
namespace {

// The known carrier words of the probe's answers, each once, in order.
std::vector<std::string> carriersOf(std::string_view c4Result) {
  std::vector<std::string> words;
  for (const auto& entry : parseProbeAnswers(c4Result)) {
    const std::string_view word = entry.carrier;
    const bool known =
        std::find(kCarrierWords.begin(), kCarrierWords.end(), word) != kCarrierWords.end();
    // Skips malformed entries and words not in kCarrierWords, and keeps only a word's first
    // appearance: answers marked A, B, A, C give A, B, C in that order.
    if (entry.wellFormed && known && std::find(words.begin(), words.end(), word) == words.end()) {
      words.emplace_back(word);
    }
  }
  return words;
}

}  // namespace

std::optional<CarrierRanges> CarrierRanges::parse(std::string_view text, std::string& error) {
  CarrierRanges out;
  int number = 0;
  for (std::string_view line : splitTexts(text, "\n")) {
    // Counts every line, blank and comment lines too, so the number in an error matches the line
    // in the file.
    ++number;
    if (const auto hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    // Comes after the '#' cut, because a comment takes the carriage return with it.
    if (line.ends_with('\r')) {
      line.remove_suffix(1);  // a file written with CRLF line ends
    }
    line = trimAsciiSpace(line);
    if (line.empty()) {
      continue;
    }
    const auto blank = line.find_first_of(" \t");
    auto cidr = parseCidr(line.substr(0, blank));
    const std::string_view word =
        blank == std::string_view::npos ? std::string_view() : trimAsciiSpace(line.substr(blank));
    if (!cidr || word.empty()) {
      error = "line " + std::to_string(number) + ": expected \"CIDR carrier\"";
      return std::nullopt;
    }
    // Ranges with the same prefix length keep file order under the stable sort below, so of two
    // equal-length ranges holding an address, the one listed first wins.
    out.ranges_.emplace_back(*cidr, std::string(word));
  }
  // Most specific first, so the first range that holds an address is the best one.
  std::stable_sort(out.ranges_.begin(), out.ranges_.end(),
                   [](const auto& a, const auto& b) { return a.first.prefix > b.first.prefix; });
  return out;
}

std::optional<CarrierRanges> CarrierRanges::load(const std::string& path, std::string& error) {
  // Reads the whole file with no size limit. Parse errors get the path in front, giving "path:
  // line N: ...".
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  std::ostringstream content;
  content << in.rdbuf();
  auto ranges = parse(content.str(), error);
  if (!ranges) {
    error = path + ": " + error;
  }
  return ranges;
}

std::string CarrierRanges::carrierOf(std::string_view address) const {
  const auto parsed = parseIpAddress(address);
  if (!parsed) {
    return {};
  }
  for (const auto& [range, word] : ranges_) {
    if (range.contains(*parsed)) {
      return word;
    }
  }
  return {};
}

Analysis analyzeSubmission(const ClientData& report, std::string_view sourceAddress,
                           const CarrierRanges* ranges) {
  Analysis out;
  out.probeFailed = isProbeFailure(report.C4Result);
  std::vector<std::string> carriers;
  // A failed probe's text is not searched for carriers, so dnsCarriers stays empty and no DNS
  // carrier mismatch can follow.
  if (!out.probeFailed) {
    carriers = carriersOf(report.C4Result);
  }
  out.dnsCarriers = joinTexts(carriers, ",");

  const auto servers = parseConfiguredDns(report.ConfiguredDNS);
  out.noDns = servers.empty();
  out.publicIpMissing = report.PublicIP.empty();
  if (!out.publicIpMissing) {
    const auto reported = parseIpAddress(report.PublicIP);
    const auto seen = parseIpAddress(sourceAddress);
    // When both sides parse, the addresses are compared as values, so "2001:DB8::1" equals
    // "2001:db8::1". If either side does not parse, the raw texts are compared.
    out.publicIpMismatch =
        reported && seen ? !(*reported == *seen) : report.PublicIP != sourceAddress;
  }
  if (!out.noDns) {
    // Starts true, and any server that does not parse or is not private clears it; with no servers
    // it stays false.
    out.privateDnsOnly = true;
    for (const std::string_view server : servers) {
      const auto address = parseIpAddress(server);
      if (!address || !isPrivateAddress(*address)) {
        out.privateDnsOnly = false;
      }
    }
  }
  out.routesMissing = report.Routes == kRoutesUnavailable;

  if (ranges != nullptr) {
    out.exitCarrier = ranges->carrierOf(sourceAddress);
    if (!out.exitCarrier.empty()) {
      // Only checked when the exit carrier is known. Any answer carrier other than that one and
      // kCarrierUnknown counts, so answers A and unknown with exit B flag a mismatch, while exit A
      // flags none.
      out.dnsCarrierMismatch = std::any_of(carriers.begin(), carriers.end(), [&](const auto& w) {
        return w != kCarrierUnknown && w != out.exitCarrier;
      });
    }
  }
  return out;
}

}  // namespace netcheck
