/*
 * Tests the ASCII helpers case by case. Lowering and case-blind comparison touch only A–Z,
 * trimming removes only spaces and tabs, and joining and splitting keep empty items and undo each
 * other.
 */
#include "common/text/ascii.h"

#include <gtest/gtest.h>

#include <vector>

namespace netcheck {
namespace {

TEST(AsciiText, LowerAndCaseBlindEqualityTouchOnlyAsciiLetters) {
  EXPECT_EQ(asciiLower("Content-TYPE: Application/JSON"), "content-type: application/json");
  // UTF-8 bytes (and the Latin-1 range a locale-aware tolower might touch) pass unchanged.
  EXPECT_EQ(asciiLower("\xC3\x89\xC4\xB0Z@[`{"), "\xC3\x89\xC4\xB0z@[`{");
  EXPECT_EQ(asciiLower(""), "");

  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"X-Forwarded-For", "x-forwarded-for", true},
      {"gzip", "GZIP", true},
      {"", "", true},
      {"gzip", "gzip ", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are not letters
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asciiIEquals(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(AsciiText, TrimRemovesOnlySpacesAndTabsAtTheEnds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  a b \t", "a b"},
      {"\t\t", ""},
      {"", ""},
      {"x", "x"},
      {"\r\na\n", "\r\na\n"},                                      // line ends are not blanks here
      {"\xE3\x80\x80z\xE3\x80\x80", "\xE3\x80\x80z\xE3\x80\x80"},  // ideographic space stays
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(trimAsciiSpace(in), want) << "[" << in << "]";
  }
}

TEST(AsciiText, JoinPutsTheSeparatorOnlyBetween) {
  const std::vector<std::string> none;
  const std::vector<std::string> one = {"a"};
  const std::vector<std::string> three = {"a", "", "c"};
  EXPECT_EQ(joinTexts(none, ","), "");
  EXPECT_EQ(joinTexts(one, ","), "a");
  EXPECT_EQ(joinTexts(three, ", "), "a, , c");
  // An empty separator simply concatenates, so the empty middle item vanishes.
  EXPECT_EQ(joinTexts(three, ""), "ac");
}

TEST(AsciiText, SplitKeepsEveryPieceAndUndoesJoin) {
  using Pieces = std::vector<std::string_view>;
  // The empty text gives one empty piece, not none, which is why list parsers built on splitTexts
  // check for the empty text first.
  EXPECT_EQ(splitTexts("", ","), Pieces{""});
  EXPECT_EQ(splitTexts("a", ", "), Pieces{"a"});
  EXPECT_EQ(splitTexts(",a,,b,", ","), (Pieces{"", "a", "", "b", ""}));
  // Only the two-byte separator splits, so "b,c" stays one piece. The trailing ", " leaves an
  // empty last piece.
  EXPECT_EQ(splitTexts("a, b,c, ", ", "), (Pieces{"a", "b,c", ""}));
  const std::vector<std::string> texts = {"第一", "", "a b"};
  const std::string joined = joinTexts(texts, "|");
  const auto pieces = splitTexts(joined, "|");
  // The pieces view joined, so they are copied into strings to compare with the original texts.
  EXPECT_EQ(std::vector<std::string>(pieces.begin(), pieces.end()), texts);
}

}  // namespace
}  // namespace netcheck
