/*
 * Checks parseRosterCsv and writeRosterCsv on byte strings built in the tests. A table of good
 * files covers the encodings (UTF-8 with or without BOM, GB18030), column layouts and RFC 4180
 * quoting. A table of bad files checks that each is refused whole, with errors matched in order by
 * a substring. Separate tests pin the limits: the cap of 20 listed errors plus a summary line, a
 * line of exactly the byte limit, and the school count. The last tests write a roster, read it
 * back through the formula guards, and put a time bound on 20,000 rows.
 */
#include "collector/roster/roster_csv.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace netcheck {
namespace {

using School = std::tuple<std::string, std::string, std::string>;  // name, district, code

// Flattens the schools to tuples so a whole expected list compares in one EXPECT_EQ; each id must
// be 0 because the parser leaves ids to the store.
std::vector<School> schoolsOf(const RosterFile& file) {
  std::vector<School> out;
  for (const auto& s : file.schools) {
    EXPECT_EQ(s.id, 0);
    out.emplace_back(s.name, s.district, s.code);
  }
  return out;
}

// The UTF-8 text in GB18030, as a spreadsheet in China saves it.
std::string toGb18030(const std::string& utf8) {
  const iconv_t cd = iconv_open("GB18030", "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  const std::unique_ptr<void, int (*)(iconv_t)> closer(cd, iconv_close);
  // A GB18030 character is at most 4 bytes, and every UTF-8 character of 2 or more bytes is at
  // least half that size, so twice the input length always holds the output.
  std::string out(utf8.size() * 2, '\0');
  // A copy, because iconv takes a non-const char pointer for its input.
  std::string in = utf8;
  char* inPtr = in.data();
  std::size_t inLeft = in.size();
  char* outPtr = out.data();
  std::size_t outLeft = out.size();
  EXPECT_NE(iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft), static_cast<std::size_t>(-1));
  out.resize(out.size() - outLeft);
  return out;
}

TEST(ParseRosterCsv, ReadsEveryEncodingLayoutAndQuoting) {
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<School> schools;
  };
  const std::string plain = "学校,区县,代码\n第一中学,城关区,1001\n第二中学,城关区,\n";
  const std::vector<School> plainSchools = {{"第一中学", "城关区", "1001"},
                                            {"第二中学", "城关区", ""}};
  const Case cases[] = {
      {"utf8", plain, plainSchools},
      {"utf8 with BOM and CRLF",
       "\xEF\xBB\xBF学校,区县,代码\r\n第一中学,城关区,1001\r\n第二中学,城关区,\r\n", plainSchools},
      {"gb18030", toGb18030(plain), plainSchools},
      // A character outside GBK (four bytes in GB18030), so GBK alone would not do.
      {"gb18030 four-byte character",
       toGb18030("学校,区县\n\U00020000小学,城关区\n"),
       {{"\U00020000小学", "城关区", ""}}},
      {"columns in any order, English names in any case, others ignored",
       "Code,备注,DISTRICT,Name\n7,旧名,城关区,第一中学\n",
       {{"第一中学", "城关区", "7"}}},
      {"code column optional", "学校,区县\n第一中学,城关区\n", {{"第一中学", "城关区", ""}}},
      {"quoted commas, doubled quotes and line breaks",
       "学校,区县\n\"第一中学,东校区\",城关区\n\"\"\"星光\"\"小学\",\"城\r\n关区\"\n",
       {{"第一中学,东校区", "城关区", ""}, {"\"星光\"小学", "城\r\n关区", ""}}},
      {"cells trimmed, blank lines and empty rows skipped, no final line break",
       "\n学校,区县\n\n  第一中学\xE3\x80\x80, 城关区 \n,,\n\r\n\"  第二中学 \",城关区",
       {{"第一中学", "城关区", ""}, {"第二中学", "城关区", ""}}},
      {"a quote inside an unquoted cell is a character",
       "学校,区县\n第\"一\"中学,城关区\n",
       {{"第\"一\"中学", "城关区", ""}}},
      {"a formula guard is taken off",
       "学校,区县\n'=第一中学,'-城关区\n'第一中学,城关区\n",
       {{"=第一中学", "-城关区", ""}, {"'第一中学", "城关区", ""}}},
      {"same name in two districts",
       "学校,区县\n第一中学,城关区\n第一中学,七里河区\n",
       {{"第一中学", "城关区", ""}, {"第一中学", "七里河区", ""}}},
  };
  for (const auto& c : cases) {
    const RosterFile file = parseRosterCsv(c.bytes);
    // gtest streams the message only when the expectation fails, so front() runs only when errors
    // is non-empty.
    EXPECT_TRUE(file.errors.empty()) << c.name << ": " << file.errors.front();
    EXPECT_EQ(schoolsOf(file), c.schools) << c.name;
  }
}

TEST(ParseRosterCsv, RefusesTheWholeFileNamingTheLine) {
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> errors;  // each error, by a part of it
  };
  // Exactly the limit, so one more byte on the same line goes over it.
  const std::string longCell(kMaxRosterLineBytes, 'x');
  const Case cases[] = {
      {"too big", std::string(kMaxRosterFileBytes + 1, 'a'), {"超过 10 MB"}},
      {"neither UTF-8 nor GB18030", "学校,区县\n\xFF\xFE,城关区\n", {"既不是 UTF-8"}},
      {"empty", "\r\n\n", {"文件是空的"}},
      {"header only", "学校,区县,代码\r\n\r\n", {"没有学校"}},
      {"missing columns", "学校,代码\n第一中学,1\n", {"第 1 行：表头缺少“区县”"}},
      {"both required columns missing", "\n名称,地区\n", {"第 2 行：表头缺少“学校”", "“区县”"}},
      {"a column named twice", "学校,区县,name\n", {"“学校”列出现了两次"}},
      {"a line too long",
       "学校,区县\n第一中学,城关区\n" + longCell + "x,城关区\n",
       {"第 3 行超过 4096 字节"}},
      {"a quoted record too long",
       "学校,区县\n\"" + longCell.substr(0, 3000) + "\n" + longCell.substr(0, 3000) + "\",区\n",
       {"从第 2 行开始的一行超过 4096 字节"}},
      {"an unclosed quote",
       "学校,区县\n第一中学,城关区\n\"第二中学,城关区\n",
       {"第 3 行：引号没有闭合"}},
      {"empty name and district",
       "学校,区县\n,城关区,1\n第二中学,  \n第三中学,城关区\n",
       {"第 2 行：学校名称为空", "第 3 行：区县为空"}},
      // Line numbers count the line breaks inside quotes.
      {"duplicates in one district name both lines",
       "学校,区县\n\"第一\n中学\",城关区\n第二中学,城关区\n第 一 中学,城关区\n第二中学,七里河区\n"
       "ＡＢＣ学校,城关区\nABC学校,城关区\n",
       {"第 5 行：与第 2 行重复（区县“城关区”中的学校“第 一 中学”）", "第 8 行：与第 7 行重复"}},
      // Spreadsheets end lines in CRLF (one line break each), inside quotes too.
      {"CRLF line ends",
       "学校,区县\r\n\"第一\r\n中学\",城关区\r\n,城关区\r\n第一 中学,城关区\r\n",
       {"第 4 行：学校名称为空", "第 5 行：与第 2 行重复"}},
  };
  for (const auto& c : cases) {
    const RosterFile file = parseRosterCsv(c.bytes);
    EXPECT_TRUE(file.schools.empty()) << c.name;
    // Checks the count first so that indexing errors[i] below stays in bounds; the i-th substring
    // must be in the i-th error, so order matters.
    ASSERT_EQ(file.errors.size(), c.errors.size())
        << c.name << ": " << testing::PrintToString(file.errors);
    for (std::size_t i = 0; i < c.errors.size(); ++i) {
      EXPECT_NE(file.errors[i].find(c.errors[i]), std::string::npos)
          << c.name << ": " << file.errors[i];
    }
  }
}

TEST(ParseRosterCsv, KeepsTheFirstErrorsOnly) {
  std::string bytes = "学校,区县\n";
  for (int i = 0; i < 30; ++i) {
    bytes += ",城关区\n";
  }
  const RosterFile file = parseRosterCsv(bytes);
  ASSERT_EQ(file.errors.size(), 21U);
  EXPECT_NE(file.errors[19].find("第 21 行"), std::string::npos);
  EXPECT_EQ(file.errors[20], "另有 10 处错误未列出");
}

TEST(ParseRosterCsv, AcceptsALineOfExactlyTheLimit) {
  // 4092 bytes of name, a comma and the 3 bytes of 区 make 4096; the line break is not counted, and
  // the reader refuses only above the limit.
  const std::string name(kMaxRosterLineBytes - 4, 'x');  // with ",区" the line is 4096 bytes
  const RosterFile file = parseRosterCsv("学校,区县\n" + name + ",\xE5\x8C\xBA\n");
  EXPECT_TRUE(file.errors.empty());
  ASSERT_EQ(file.schools.size(), 1U);
}

TEST(ParseRosterCsv, RefusesMoreSchoolsThanTheLimitNamingTheLine) {
  // Tiny rows, as many as fit in the file's size limit many times over.
  std::string bytes = "学校,区县\n\n";  // the blank line still counts in the line numbers
  for (std::size_t i = 0; i < kMaxRosterSchools; ++i) {
    bytes += "s" + std::to_string(i) + ",d\n";
  }
  const RosterFile full = parseRosterCsv(bytes);
  EXPECT_TRUE(full.errors.empty()) << full.errors.front();
  EXPECT_EQ(full.schools.size(), kMaxRosterSchools);

  bytes += "one more,d\nand another,d\n";
  const RosterFile over = parseRosterCsv(bytes);
  EXPECT_TRUE(over.schools.empty());
  const std::string line = "第 " + std::to_string(kMaxRosterSchools + 3) + " 行";
  ASSERT_EQ(over.errors.size(), 1U) << testing::PrintToString(over.errors);
  EXPECT_NE(over.errors[0].find(line), std::string::npos) << over.errors[0];
  EXPECT_NE(over.errors[0].find(std::to_string(kMaxRosterSchools)), std::string::npos)
      << over.errors[0];
}

TEST(WriteRosterCsv, WritesASpreadsheetsFileThatReadsBack) {
  const std::vector<RosterSchool> schools = {
      {.id = 4, .name = "第一中学", .district = "城关区", .code = "1001"},
      {.id = 5, .name = "=HYPERLINK(\"http://x\")", .district = "-城关区", .code = "@1"},
      {.id = 6, .name = "第一中学,东校区", .district = "城\r\n关区", .code = ""},
      {.id = 7, .name = "+\"星光\"小学", .district = "\t七里河区", .code = ""},
      // A spreadsheet that splits on semicolons would run the second half of a bare cell.
      {.id = 8, .name = "x;=1+1", .district = "城关区", .code = "1;@SUM(A1)"},
      // Apostrophes of the school's own before what would be a formula.
      {.id = 9, .name = "'=第一中学", .district = "'\t七里河区", .code = "''@1"},
  };
  const std::string csv = writeRosterCsv(schools);
  // Every cell is quoted, and doubled quotes stand for quotes inside a cell. Cells starting with
  // =, -, +, @ or a tab get one apostrophe in front. So do cells whose own apostrophes stand
  // before such a character. "x;=1+1" and "1;@SUM(A1)" get no apostrophe, since quoting alone
  // keeps them one text cell.
  EXPECT_EQ(csv,
            "\xEF\xBB\xBF学校,区县,代码\r\n"
            "\"第一中学\",\"城关区\",\"1001\"\r\n"
            "\"'=HYPERLINK(\"\"http://x\"\")\",\"'-城关区\",\"'@1\"\r\n"
            "\"第一中学,东校区\",\"城\r\n关区\",\"\"\r\n"
            "\"'+\"\"星光\"\"小学\",\"'\t七里河区\",\"\"\r\n"
            "\"x;=1+1\",\"城关区\",\"1;@SUM(A1)\"\r\n"
            "\"''=第一中学\",\"''\t七里河区\",\"'''@1\"\r\n");
  const RosterFile back = parseRosterCsv(csv);
  ASSERT_TRUE(back.errors.empty()) << back.errors.front();
  ASSERT_EQ(back.schools.size(), 6U);
  // Index 3 is checked apart below. Index 5 shows that reading removes only the apostrophe the
  // writer added, keeping the school's own.
  for (std::size_t i : {0U, 1U, 2U, 4U, 5U}) {
    EXPECT_EQ(back.schools[i].name, schools[i].name);
    EXPECT_EQ(back.schools[i].district, schools[i].district);
    EXPECT_EQ(back.schools[i].code, schools[i].code);
  }
  // White space at the ends of a cell is trimmed when read, even behind a guard.
  EXPECT_EQ(back.schools[3].name, schools[3].name);
  EXPECT_EQ(back.schools[3].district, "七里河区");
}

TEST(ParseRosterCsv, ReadsTwentyThousandSchoolsQuickly) {
  std::vector<RosterSchool> schools;
  // 90 districts with names unique by number, so no row counts as a duplicate and all 20,000 read
  // back.
  for (int i = 0; i < 20000; ++i) {
    schools.push_back({.id = 0,
                       .name = "第" + std::to_string(i) + "中学（本部）",
                       .district = "区县" + std::to_string(i % 90),
                       .code = std::to_string(100000 + i)});
  }
  const std::string csv = writeRosterCsv(schools);
  // Only the parse is timed, not building or writing the file.
  const auto start = std::chrono::steady_clock::now();
  const RosterFile file = parseRosterCsv(csv);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(file.errors.empty());
  ASSERT_EQ(file.schools.size(), schools.size());
  EXPECT_EQ(file.schools.back().name, schools.back().name);
  // Milliseconds in an optimised build; the bound leaves room for sanitizers and a busy machine
  // while still catching work that grows with the square of the rows.
  EXPECT_LT(took, std::chrono::seconds(2));
}

}  // namespace
}  // namespace netcheck
