/*
 * Escapes text for HTML in one pass of forEachUtf8Lossy, appending each character's own bytes
 * unless it is markup-significant or NUL.
 */
#include "common/text/html_text.h"

#include "common/text/utf8.h"

namespace netcheck {

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  forEachUtf8Lossy(text, [&out](char32_t codePoint, std::string_view bytes) {
    switch (codePoint) {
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
      // NUL also becomes U+FFFD; invalid bytes already reach the default branch with
      // kUtf8Replacement as their bytes.
      case 0:
        out += kUtf8Replacement;
        break;
      default:
        out += bytes;
    }
  });
  return out;
}

}  // namespace netcheck
