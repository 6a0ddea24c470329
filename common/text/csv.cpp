#include "common/text/csv.h"

#include "common/text/utf8.h"

namespace netcheck {

bool csvFieldNeedsFormulaGuard(std::string_view text) {
  // Apostrophes already before a formula are guarded too: a reader that takes one guard off
  // then gets back exactly the text, and a text of its own that starts with an apostrophe is
  // never mistaken for a guarded one.
  const std::size_t first = text.find_first_not_of('\'');
  if (first == std::string_view::npos) {
    return false;
  }
  const char c = text[first];
  return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
}

namespace {

bool needsQuotes(std::string_view text) {
  if (text.find_first_of(",\"\r\n") != std::string_view::npos) {
    return true;
  }
  // A reader that trims cells would lose white space at either end.
  return !text.empty() && (trimUnicodeWhiteSpace(text).size() != text.size());
}

}  // namespace

void appendCsvField(std::string& out, std::string_view text, CsvQuoting quoting) {
  const bool quoted = quoting == CsvQuoting::kAlways || needsQuotes(text);
  if (quoted) {
    out += '"';
  }
  if (csvFieldNeedsFormulaGuard(text)) {
    out += '\'';
  }
  forEachUtf8Lossy(text, [&out](char32_t codePoint, std::string_view bytes) {
    if (codePoint == '"') {
      out += "\"\"";
    } else {
      out += bytes;
    }
  });
  if (quoted) {
    out += '"';
  }
}

}  // namespace netcheck
