/*
 * Builds and reads the probe field's text. That text holds either answers, written as "address
 * (carrier)" and joined by ", ", or a failure text starting with kProbeFailurePrefix.
 * parseProbeAnswers splits at every ", " and fills address and carrier only when a piece ends in
 * ')' and contains " (", splitting at the last one. The entries view the caller's text, which must
 * outlive them.
 */
#include "common/record/probe_answers.h"

#include "common/text/ascii.h"

namespace netcheck {
namespace {

constexpr std::string_view kAnswerSeparator = ", ";
constexpr std::string_view kCarrierOpen = " (";

}  // namespace

std::string formatProbeAnswers(const std::vector<ProbeAnswer>& answers) {
  std::string out;
  for (const auto& answer : answers) {
    // Tests out.empty() instead of an index. This works because each answer writes at least " ()",
    // so out is never empty after the first answer.
    if (!out.empty()) {
      out += kAnswerSeparator;
    }
    out += answer.address;
    out += kCarrierOpen;
    out += answer.carrier;
    out += ')';
  }
  return out;
}

std::vector<ProbeAnswerEntry> parseProbeAnswers(std::string_view text) {
  std::vector<ProbeAnswerEntry> entries;
  if (text.empty()) {
    return entries;
  }
  for (const std::string_view piece : splitTexts(text, kAnswerSeparator)) {
    ProbeAnswerEntry entry;
    entry.text = piece;
    const auto open = piece.rfind(kCarrierOpen);
    if (open != std::string_view::npos && piece.ends_with(')')) {
      entry.address = piece.substr(0, open);
      const auto word = open + kCarrierOpen.size();
      // The length excludes the closing ')'. For "a (b)", open is 1, word is 3 and the length is 5
      // - 1 - 3 = 1, giving "b".
      entry.carrier = piece.substr(word, piece.size() - 1 - word);
      entry.wellFormed = true;
    }
    entries.push_back(entry);
  }
  return entries;
}

std::string formatProbeFailure(std::string_view domain, std::string_view server,
                               std::string_view cause) {
  std::string text(kProbeFailurePrefix);
  text += "lookup ";
  text += domain;
  if (!server.empty()) {
    text += " on ";
    text += server;
  }
  text += ": ";
  text += cause;
  return text;
}

bool isProbeFailure(std::string_view text) {
  // Only a prefix match counts, so a leading space or a shortened prefix is not a failure.
  return text.starts_with(kProbeFailurePrefix);
}

}  // namespace netcheck
