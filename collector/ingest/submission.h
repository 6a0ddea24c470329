#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/record/client_data.h"

namespace netcheck {

// Why a body was refused; `message` is the short Chinese text shown to the person at the console.
struct SubmissionError {
  std::string message;
};

// Deepest nesting of arrays and objects accepted inside the body (the top-level object counts 1).
inline constexpr int kMaxJsonDepth = 32;

// Reads an upload body: one JSON object (RFC 8259, UTF-8, nothing but white space around it) in
// which the key of each of kClientDataFields occurs exactly once, matched exactly, with a string
// value.
// Other keys may hold any JSON value; they are checked and dropped.
// Refused: invalid UTF-8 anywhere, malformed JSON, invalid escapes, nesting deeper than
// kMaxJsonDepth, a missing, repeated or non-string field. Decoded strings have an unpaired
// surrogate escape and a \u0000 escape replaced by U+FFFD: a database text column holds neither.
// The agent's own writer sends neither, so its writer gives a body it made back from the fields
// byte for byte, but for each \ufffd escape (written for a byte of invalid UTF-8), which comes
// back as the character itself.
// The texts of the record are valid UTF-8 without NUL characters, so every store can hold them as
// text.
std::variant<ClientData, SubmissionError> parseSubmission(std::string_view body);

// Most characters in the school's name, counted after white space is trimmed at both ends.
inline constexpr std::size_t kMaxSchoolCharacters = 200;

// Checks a parsed report against the limit of each field in kClientDataFields (decoded bytes),
// and its school name for being empty or longer than kMaxSchoolCharacters after trimming.
// Returns the first fault as a short Chinese reason, or nothing when the report fits.
std::optional<SubmissionError> checkFieldLimits(const ClientData& record);

}  // namespace netcheck
