#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/record/markers.h"

namespace netcheck {

// The probe's field holds either its answers, entries "address (carrier word)" joined by ", ", or
// its failure text, kProbeFailurePrefix followed by what failed.

// The carrier words an answer entry can name; kCarrierUnknown when the address names none.
inline constexpr std::string_view kCarrierMobile = "移动";
inline constexpr std::string_view kCarrierTelecom = "电信";
inline constexpr std::string_view kCarrierUnicom = "联通";
inline constexpr std::string_view kCarrierEducation = "教育网";
inline constexpr std::string_view kCarrierUnknown = "未知";
inline constexpr std::array<std::string_view, 5> kCarrierWords = {
    kCarrierMobile, kCarrierTelecom, kCarrierUnicom, kCarrierEducation, kCarrierUnknown};

struct ProbeAnswer {
  std::string address;
  std::string carrier;
};

// The answers as the agent writes them; the empty text for none.
std::string formatProbeAnswers(const std::vector<ProbeAnswer>& answers);

// One entry of an answers text, viewing the text it was parsed from.
struct ProbeAnswerEntry {
  std::string_view text;  // the entry as written
  // The address before the entry's last " (" and the carrier word inside the closing ")" when
  // the entry has that form; both empty and wellFormed false when it has not.
  std::string_view address;
  std::string_view carrier;
  bool wellFormed = false;
};

// The entries of an answers text in order: the text split at every ", ", so that none is lost
// from sight (an entry that is not "address (word)" is kept, not wellFormed). The empty text has
// no entries. Any bytes are accepted; a failure text is one entry that is not wellFormed.
std::vector<ProbeAnswerEntry> parseProbeAnswers(std::string_view text);

// The failure text of a lookup of `domain`: "解析失败: lookup <domain> on <server>: <cause>",
// without " on <server>" when `server` is empty (the operating system's resolver).
std::string formatProbeFailure(std::string_view domain, std::string_view server,
                               std::string_view cause);

// Whether the probe's text is its failure text.
bool isProbeFailure(std::string_view text);

}  // namespace netcheck
