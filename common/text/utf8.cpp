/*
 * Decodes, validates, encodes and trims UTF-8. decodeUtf8 alone decides what a valid sequence is;
 * isValidUtf8 and trimUnicodeWhiteSpace build on it, and appendUtf8 is its inverse for scalar
 * values.
 */
#include "common/text/utf8.h"

#include <cstdint>

namespace netcheck {

std::optional<Utf8Char> decodeUtf8(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) {
    return std::nullopt;
  }
  const auto byteAt = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byteAt(pos);
  if (lead < 0x80) {
    return Utf8Char{lead, 1};
  }
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  // C0 and C1 are never accepted as leads, since any two-byte form they could start is overlong.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1Fu;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0Fu;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07u;
    minimum = 0x10000;
  } else {
    return std::nullopt;  // continuation byte, C0/C1 overlong lead, or F5..FF
  }
  // pos is below size here, so this cannot wrap; it rejects a sequence cut short by the end of the
  // text.
  if (text.size() - pos < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t b = byteAt(pos + i);
    if ((b & 0xC0u) != 0x80u) {
      return std::nullopt;
    }
    // Each continuation adds six bits: E4 B8 AD gives 0x4, then 0x138, then 0x4E2D.
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // The minimum catches overlong forms that the lead byte alone cannot, such as E0 80 AF; the
  // other tests drop values above U+10FFFF and surrogates.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  return Utf8Char{cp, length};
}

bool isValidUtf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Runs of ASCII, the bulk of most texts, without decoding.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const auto decoded = decodeUtf8(text, pos);
    if (!decoded) {
      return false;
    }
    pos += decoded->length;
  }
  return true;
}

void appendUtf8(std::string& out, char32_t cp) {
  const auto put = [&](char32_t v) {
    out.push_back(static_cast<char>(static_cast<unsigned char>(v)));
  };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    // For U+00E9: 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

bool isUnicodeWhiteSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  // percentDecode treats any negative value as "not a digit".
  return -1;
}

std::string_view trimUnicodeWhiteSpace(std::string_view text) {
  // Leading: decode forward.
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto ch = decodeUtf8(text, begin);
    if (!ch || !isUnicodeWhiteSpace(ch->codePoint)) {
      break;
    }
    begin += ch->length;
  }
  // Trailing: white space is at most 3 bytes long, so try each length that could end here.
  std::size_t end = text.size();
  while (end > begin) {
    bool trimmed = false;
    // len stays within end - begin, so the search never reaches back into the leading white space
    // already trimmed.
    for (std::size_t len = 1; len <= 3 && len <= end - begin; ++len) {
      const auto ch = decodeUtf8(text, end - len);
      // The decoded length must equal len so the character ends exactly at end: for text ending "
      // A", decoding at end-2 finds a one-byte space, which is rejected.
      if (ch && ch->length == len && isUnicodeWhiteSpace(ch->codePoint)) {
        end -= len;
        trimmed = true;
        break;
      }
    }
    if (!trimmed) {
      break;
    }
  }
  return text.substr(begin, end - begin);
}

}  // namespace netcheck
