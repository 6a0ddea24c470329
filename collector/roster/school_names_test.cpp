#include "collector/roster/school_names.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/text/utf8.h"

namespace netcheck {
namespace {

TEST(NormalizeSchoolName, GivesTheFormThatMatchingCompares) {
  struct Case {
    std::string name;
    bool ignoreBracket;
    std::string normal;
  };
  const Case cases[] = {
      {"第１中学", false, "第1中学"},
      {"ＡＢＣ实验学校", false, "ABC实验学校"},
      {"第①中学", false, "第1中学"},  // through the library: not one of the common characters
      {"Jose\xC2\xB4", false, "Jos\xC3\xA9"},  // "´" is " ́" in NFKC: without the space, é
      {" 第一　中学\t", false, "第一中学"},    // ASCII space, U+3000, tab
      {"第\xE2\x80\x8B一\xC2\xA0中学", false, "第一中学"},  // zero-width space, no-break space
      {"第一中学（本部）", false, "第一中学(本部)"},
      {"第一中学（本部）", true, "第一中学"},
      {"第一中学 (东校区) ", true, "第一中学"},
      {"第一中学［东］", true, "第一中学"},
      {"第一中学【分校】", true, "第一中学"},
      {"第一中学〔分校〕", true, "第一中学"},
      {"第一中学(本部)(东)", true, "第一中学(本部)"},  // one part only
      {"第一中学(本部(东))", true, "第一中学"},        // nested, as one part
      {"(实验)第一中学", true, "(实验)第一中学"},      // not at the end
      {"（本部）", true, "(本部)"},                    // nothing would be left
      {"第一中学(本部】", true, "第一中学(本部】"},    // not a pair
      {"第一中学本部)", true, "第一中学本部)"},        // never opened
      // Bytes that are not UTF-8 stay, and the text around them is still normalised.
      {"Ａ\xFF 中学\xE4\xB8", false, "A\xFF中学\xE4\xB8"},
      {std::string("a\0b", 3), false, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeSchoolName(c.name, {.ignoreTrailingBracket = c.ignoreBracket}), c.normal)
        << c.name << " ignoreBracket=" << c.ignoreBracket;
  }
}

// The characters that normalisation maps without the library must come out as the library maps
// them: compared one by one, and each after a letter it might compose with.
TEST(NormalizeSchoolName, AgreesWithTheLibraryOnEveryCommonCharacter) {
  const auto libraryNfkc = [](const std::string& text) {
    std::uint8_t* mapped = nullptr;
    const auto length =
        utf8proc_map(reinterpret_cast<const std::uint8_t*>(text.data()),
                     static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT |
                                                    UTF8PROC_COMPOSE | UTF8PROC_IGNORE));
    std::string out = length < 0 ? std::string("error")
                                 : std::string(reinterpret_cast<const char*>(mapped),
                                               static_cast<std::size_t>(length));
    std::free(mapped);
    return out;
  };
  const std::pair<char32_t, char32_t> ranges[] = {
      {0x21, 0x7E}, {0x3001, 0x3011}, {0x3014, 0x3017}, {0x4E00, 0x9FFF}, {0xFF01, 0xFF5E}};
  for (const auto& [first, last] : ranges) {
    for (char32_t cp = first; cp <= last; ++cp) {
      std::string text = "e";
      appendUtf8(text, cp);
      ASSERT_EQ(normalizeSchoolName(text), libraryNfkc(text)) << static_cast<std::uint32_t>(cp);
    }
  }
  EXPECT_EQ(normalizeSchoolName("a\xE3\x80\x80"
                                "b"),
            "ab");  // U+3000, which NFKC makes U+0020, removed
}

class Matcher : public testing::Test {
 protected:
  const std::vector<RosterSchool> roster_ = {
      {.id = 1, .name = "第一中学", .district = "城关区", .code = ""},
      {.id = 2, .name = "第二中学", .district = "城关区", .code = ""},
      {.id = 3, .name = "实验小学", .district = "城关区", .code = ""},
      {.id = 4, .name = "实验 小学", .district = "七里河区", .code = ""},
      {.id = 5, .name = "城东小学（本部）", .district = "城关区", .code = ""},
      {.id = 6, .name = "第一中学（分校）", .district = "城关区", .code = ""},
  };
};

TEST_F(Matcher, MatchesByAliasThenByOneNormalisedName) {
  const std::vector<SchoolAlias> aliases = {
      {.nameKey = normalizeSchoolName("城关实验小学"), .schoolId = 3},
      {.nameKey = normalizeSchoolName("二中"), .schoolId = 2},
      {.nameKey = normalizeSchoolName("第二中学"), .schoolId = 1},  // an alias comes first
      {.nameKey = normalizeSchoolName("三中"), .schoolId = 99},     // no such school
      {.nameKey = normalizeSchoolName("第一中学（分校）"), .schoolId = 1},
  };
  struct Case {
    std::string reported;
    bool ignoreBracket;
    std::optional<std::int64_t> school;
  };
  const Case cases[] = {
      {"第一中学", false, 1},
      {"第 一 中学", false, 1},
      {"第１中学", false, std::nullopt},  // a different name: never guessed
      {"实验小学", false, std::nullopt},  // two districts have it
      {"城关 实验小学", false, 3},
      {"二中", false, 2},
      {"第二中学", false, 1},
      {"三中", false, std::nullopt},
      {"城东小学", false, std::nullopt},
      {"城东小学", true, 5},
      {"城东小学（东校区）", true, 5},
      // With brackets ignored, 第一中学 and 第一中学（分校） are one name: neither matches by it,
      // but the alias, kept without dropping the bracket, still does.
      {"第一中学", true, std::nullopt},
      {"第一中学（分校）", true, 1},
      // Names already in their normal form (ASCII brackets) are matched as they are.
      {"城东小学(东校区)", true, 5},
      {"第一中学(分校)", true, 1},
      {"第一中学(分校)", false, 1},
      {"第一中学\t", false, 1},
      {"第一中学\x7f", false, std::nullopt},
      {"\xff第一中学", false, std::nullopt},
  };
  const SchoolMatcher plain(roster_, aliases, {});
  const SchoolMatcher brackets(roster_, aliases, {.ignoreTrailingBracket = true});
  for (const auto& c : cases) {
    const auto& matcher = c.ignoreBracket ? brackets : plain;
    EXPECT_EQ(matcher.match(c.reported), c.school)
        << c.reported << " ignoreBracket=" << c.ignoreBracket;
  }
  ASSERT_NE(plain.school(4), nullptr);
  EXPECT_EQ(plain.school(4)->district, "七里河区");
  EXPECT_EQ(plain.school(99), nullptr);
}

TEST_F(Matcher, SuggestsTheClosestNamesFirst) {
  const SchoolMatcher matcher(roster_, {}, {});
  EXPECT_EQ(matcher.closest("第一中学校", 2), (std::vector<std::int64_t>{1, 6}));
  EXPECT_EQ(matcher.closest("城关 实验小学", 2), (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(matcher.closest("城东小学", 1), (std::vector<std::int64_t>{5}));
  EXPECT_EQ(matcher.closest("第二中学", 10).front(), 2);
  EXPECT_LE(matcher.closest("中学", 10).size(), 3U);
  EXPECT_TRUE(matcher.closest("希望学堂", 5).empty());
  EXPECT_TRUE(matcher.closest("第一中学", 0).empty());
}

TEST(MatcherAtScale, SuggestsForAPageOfNamesQuickly) {
  std::vector<RosterSchool> roster;
  for (int i = 0; i < 20000; ++i) {
    roster.push_back({.id = i + 1,
                      .name = "区县" + std::to_string(i % 90) + "第" + std::to_string(i) + "中学",
                      .district = "区县" + std::to_string(i % 90),
                      .code = ""});
  }
  const SchoolMatcher matcher(roster, {}, {});
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    const int j = i * 97;
    const auto ids =
        matcher.closest("区县" + std::to_string(j % 90) + "第" + std::to_string(j) + "中", 5);
    // Names whose digits differ only in order share every pair, so the school is among the
    // closest but not always the first.
    EXPECT_NE(std::find(ids.begin(), ids.end(), j + 1), ids.end()) << j;
    EXPECT_EQ(matcher.match(roster[static_cast<std::size_t>(j)].name), j + 1);
  }
  // Milliseconds in an optimised build; generous for sanitizers, still far below a scan of the
  // whole roster for each name.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace netcheck
