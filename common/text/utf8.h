#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace netcheck {

// One decoded UTF-8 sequence: the code point and how many bytes it took.
struct Utf8Char {
  char32_t codePoint;
  std::size_t length;
};

// Decodes the sequence that starts at text[pos]. Returns nothing when no valid UTF-8 sequence
// starts there: a stray continuation byte, an overlong form, an encoded surrogate, a code point
// above U+10FFFF, or a sequence cut short.
std::optional<Utf8Char> decodeUtf8(std::string_view text, std::size_t pos);

// True when the whole text is valid UTF-8 (as decodeUtf8 accepts it, sequence after sequence).
bool isValidUtf8(std::string_view text);

// U+FFFD REPLACEMENT CHARACTER, in UTF-8: what a byte that begins no valid sequence is shown as.
inline constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";

// Walks the text one character at a time, as readers that replace bad bytes see it: calls
// `each(codePoint, bytes)` for every valid UTF-8 sequence (bytes: its own bytes in the text), and
// `each(U'\uFFFD', kUtf8Replacement)` for every byte at which none begins.
template <typename Each>
void forEachUtf8Lossy(std::string_view text, Each&& each) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto decoded = decodeUtf8(text, pos);
    if (!decoded) {
      each(U'\uFFFD', kUtf8Replacement);
      ++pos;
      continue;
    }
    each(decoded->codePoint, text.substr(pos, decoded->length));
    pos += decoded->length;
  }
}

// Appends the UTF-8 encoding of a code point (which must be a scalar value) to out.
void appendUtf8(std::string& out, char32_t codePoint);

// True for the characters of the Unicode White_Space property.
bool isUnicodeWhiteSpace(char32_t codePoint);

// The value of a hexadecimal digit in either case, or -1 for any other character.
int hexDigitValue(char c);

// Removes Unicode white space at both ends. Bytes that are not valid UTF-8 are never white space.
std::string_view trimUnicodeWhiteSpace(std::string_view text);

}  // namespace netcheck
