#include "common/text/csv.h"

#include <gtest/gtest.h>

#include <string>

namespace netcheck {
namespace {

TEST(AppendCsvField, QuotesDoublesAndDefusesFormulas) {
  struct Case {
    std::string text;
    std::string always;
    std::string whenNeeded;
  };
  const Case cases[] = {
      {"第一中学", "\"第一中学\"", "第一中学"},
      {"", "\"\"", ""},
      {"a,b", "\"a,b\"", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\"", "\"say \"\"hi\"\"\""},
      {"line 1\r\nline 2", "\"line 1\r\nline 2\"", "\"line 1\r\nline 2\""},
      {" padded", "\" padded\"", "\" padded\""},
      {"padded\xE3\x80\x80", "\"padded\xE3\x80\x80\"", "\"padded\xE3\x80\x80\""},  // U+3000
      // What a spreadsheet would run: an apostrophe first, inside the quotes.
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\"",
       "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1", "\"'+1\"", "'+1"},
      {"-1", "\"'-1\"", "'-1"},
      {"@SUM(A1)", "\"'@SUM(A1)\"", "'@SUM(A1)"},
      {"\tx", "\"'\tx\"", "\"'\tx\""},
      {"\rx", "\"'\rx\"", "\"'\rx\""},
      {"a=1", "\"a=1\"", "a=1"},
      // Apostrophes before a formula get one more, so that taking one off gives the text back.
      {"'=1", "\"''=1\"", "''=1"},
      {"''\tx", "\"'''\tx\"", "'''\tx"},
      {"'x", "\"'x\"", "'x"},
      {"''", "\"''\"", "''"},
      // Bytes that are not UTF-8 are replaced, one U+FFFD each.
      {"bad\xFF\xE4\xB8", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"",
       "bad\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string always = "x,";
    appendCsvField(always, c.text);
    EXPECT_EQ(always, "x," + c.always) << c.text;
    std::string whenNeeded;
    appendCsvField(whenNeeded, c.text, CsvQuoting::kWhenNeeded);
    EXPECT_EQ(whenNeeded, c.whenNeeded) << c.text;
  }
}

}  // namespace
}  // namespace netcheck
