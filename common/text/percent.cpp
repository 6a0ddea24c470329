/*
 * Decodes percent escapes in one forward scan, copying each byte that no whole %XX escape covers.
 */
#include "common/text/percent.h"

#include "common/text/utf8.h"

namespace netcheck {

std::string percentDecode(std::string_view text, PlusSign plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus == PlusSign::kSpace) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 &&
               hexDigitValue(text[i + 2]) >= 0) {
      // %4a gives 4*16+10 = 74, 'J'; skipping both digits means %2541 yields %41, decoded once
      // only.
      out += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace netcheck
