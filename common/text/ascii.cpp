/*
 * Byte-wise helpers for ASCII tokens and separated lists. Only the bytes A–Z, space and tab get
 * special treatment, so multi-byte UTF-8 passes through untouched. joinTexts and splitTexts undo
 * each other whenever no item contains the separator.
 */
#include "common/text/ascii.h"

namespace netcheck {
namespace {

char lowerByte(char c) {
  // An explicit range instead of std::tolower keeps the locale out of the result. It also means
  // bytes at or above 0x80, negative as char, never reach a function that requires unsigned char
  // values.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isSpaceOrTab(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = lowerByte(c);
  }
  return out;
}

bool asciiIEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerByte(a[i]) != lowerByte(b[i])) {
      return false;
    }
  }
  return true;
}

std::string_view trimAsciiSpace(std::string_view text) {
  while (!text.empty() && isSpaceOrTab(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isSpaceOrTab(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

std::string joinTexts(std::span<const std::string> texts, std::string_view separator) {
  // Counts one separator per text, one more than gets written, so the reserve is an upper bound
  // that avoids regrowth.
  std::size_t size = 0;
  for (const auto& text : texts) {
    size += text.size() + separator.size();
  }
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) {
      out += separator;
    }
    out += texts[i];
  }
  return out;
}

std::vector<std::string_view> splitTexts(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(separator);
    // substr(0, npos) takes the rest of the text, so the last piece is pushed before returning.
    // "a,,b" gives "a", "" and "b".
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) {
      return pieces;
    }
    text.remove_prefix(at + separator.size());
  }
}

}  // namespace netcheck
