#include "collector/dashboard/html.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

// Every page builds its table cells and links with these: a value from a report or the roster
// must come out escaped, whatever it holds.
TEST(TableCells, EscapeTheirTextAndLinkByNumber) {
  struct Case {
    std::string text;
    std::string shown;  // the text as it stands between the tags
  };
  const Case cases[] = {
      {"", ""},
      {"第一实验小学", "第一实验小学"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a & \"b\" 'c'", "a &amp; &quot;b&quot; &#39;c&#39;"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cell(c.text), "<td>" + c.shown + "</td>") << c.text;
    EXPECT_EQ(reportLink(42, c.text), "<a href=\"/reports/42\">" + c.shown + "</a>") << c.text;
    EXPECT_EQ(schoolLink(7, c.text), "<a href=\"/schools/7\">" + c.shown + "</a>") << c.text;
  }
  EXPECT_EQ(reportLink(9007199254740993, "x"), "<a href=\"/reports/9007199254740993\">x</a>");
}

}  // namespace
}  // namespace netcheck
