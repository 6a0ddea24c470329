#include "common/text/html_text.h"

#include "common/text/utf8.h"

namespace netcheck {

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto decoded = decodeUtf8(text, pos);
    if (!decoded) {
      out += "\xEF\xBF\xBD";
      ++pos;
      continue;
    }
    switch (decoded->codePoint) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case 0:
        out += "\xEF\xBF\xBD";
        break;
      default:
        out.append(text.substr(pos, decoded->length));
    }
    pos += decoded->length;
  }
  return out;
}

}  // namespace netcheck
