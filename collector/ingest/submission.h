#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/record/client_data.h"

namespace netcheck {

// Why a body was refused; `message` is the short Chinese text shown to the person at the console.
struct SubmissionError {
  std::string message;
};

// Deepest nesting of arrays and objects accepted inside the body (the top-level object counts 1).
inline constexpr int kMaxJsonDepth = 32;

// Reads an upload body: one JSON object (RFC 8259, UTF-8, nothing but white space around it) with
// a string value for each key of `keys` that it holds, matched exactly, each at most once; the
// values by the index of their key, nothing for a key that is absent.
// Other keys may hold any JSON value; they are checked and dropped, so that an agent newer than
// the collector still reports.
// Refused: invalid UTF-8 anywhere, malformed JSON, invalid escapes, nesting deeper than
// kMaxJsonDepth, a repeated or non-string field. Decoded strings have an unpaired surrogate escape
// and a \u0000 escape replaced by U+FFFD: a database text column holds neither.
std::variant<std::vector<std::optional<std::string>>, SubmissionError> parseBodyFields(
    std::string_view body, std::span<const std::string_view> keys);

// A record of `fields` from an upload body (parseBodyFields): a required field that is absent
// refuses the body, an optional one gets its fallback.
template <typename Record, std::size_t N>
std::variant<Record, SubmissionError> parseRecord(
    std::string_view body, const std::array<RecordField<Record>, N>& fields) {
  std::array<std::string_view, N> keys{};
  for (std::size_t i = 0; i < N; ++i) {
    keys[i] = fields[i].key;
  }
  auto parsed = parseBodyFields(body, keys);
  if (auto* error = std::get_if<SubmissionError>(&parsed)) {
    return std::move(*error);
  }
  auto& values = std::get<std::vector<std::optional<std::string>>>(parsed);
  Record out{};
  for (std::size_t i = 0; i < N; ++i) {
    const auto& field = fields[i];
    if (std::optional<std::string>& value = values[i]; value.has_value()) {
      out.*field.member = std::move(*value);
    } else if (field.presence == FieldPresence::kRequired) {
      return SubmissionError{"缺少字段: " + std::string(field.key)};
    } else {
      out.*field.member = std::string(field.fallback);
    }
  }
  return out;
}

// The report of an agent of any version. The texts of the record are valid UTF-8 without NUL
// characters, so every store can hold them as text. The agent's own writer sends neither an
// unpaired surrogate nor \u0000, so its writer gives a body it made back from the fields byte for
// byte, but for each \ufffd escape (written for a byte of invalid UTF-8), which comes back as the
// character itself.
inline std::variant<ClientData, SubmissionError> parseSubmission(std::string_view body) {
  return parseRecord(body, kClientDataFields);
}

// Most characters in the school's name, counted after white space is trimmed at both ends.
inline constexpr std::size_t kMaxSchoolCharacters = 200;

// Checks a parsed report against the limit of each field in kClientDataFields (decoded bytes),
// and its school name for being empty or longer than kMaxSchoolCharacters after trimming.
// Returns the first fault as a short Chinese reason, or nothing when the report fits.
std::optional<SubmissionError> checkFieldLimits(const ClientData& record);

}  // namespace netcheck
