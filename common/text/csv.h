#pragma once

#include <string>
#include <string_view>

namespace netcheck {

// UTF-8's byte-order mark, which tells spreadsheet programs how to read a CSV file.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// When a CSV field is put in double quotes.
enum class CsvQuoting {
  kAlways,
  kWhenNeeded,  // only when it holds a comma, a quote, a line break or white space at an end
};

// Appends one CSV field (RFC 4180): a quote inside is doubled, and bytes that are not UTF-8 become
// U+FFFD. A text that a spreadsheet would run as a formula (one that starts with = + - @, a tab or
// a carriage return) gets a leading apostrophe, so that the spreadsheet shows it as text and a
// value typed by someone else cannot run anything on the reader's computer.
void appendCsvField(std::string& out, std::string_view text,
                    CsvQuoting quoting = CsvQuoting::kAlways);

// True when appendCsvField puts an apostrophe before the text: a formula, or apostrophes before one
// ("'=1" is written "''=1", so that taking one apostrophe off always gives the text back).
bool csvFieldNeedsFormulaGuard(std::string_view text);

}  // namespace netcheck
