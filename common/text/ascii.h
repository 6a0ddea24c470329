#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

// ASCII-only text helpers for protocol tokens (header names, media types, flag names). Bytes
// outside A-Z are left as they are, so UTF-8 text passes through unchanged.

// The text with A-Z turned into a-z.
std::string asciiLower(std::string_view text);

// Equal when the texts differ only in the case of ASCII letters.
bool asciiIEquals(std::string_view a, std::string_view b);

// The text without spaces and tabs at either end.
std::string_view trimAsciiSpace(std::string_view text);

// The texts with `separator` between each two.
std::string joinTexts(std::span<const std::string> texts, std::string_view separator);

// The pieces of the text between the occurrences of `separator` (not empty), in order: one more
// than there are occurrences, so the empty text gives one empty piece. Views into `text`.
std::vector<std::string_view> splitTexts(std::string_view text, std::string_view separator);

}  // namespace netcheck
