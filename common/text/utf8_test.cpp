/*
 * Checks the UTF-8 helpers with tables of byte strings: decoding accepts only shortest forms,
 * validation judges whole texts, encoding round-trips at each length boundary, and trimming stops
 * at anything not White_Space.
 */
#include "common/text/utf8.h"

#include <gtest/gtest.h>

#include <utility>

namespace netcheck {
namespace {

TEST(DecodeUtf8, AcceptsShortestFormsOnly) {
  struct Case {
    std::string bytes;
    std::optional<char32_t> codePoint;
  };
  const Case cases[] = {
      {"A", U'A'},
      {"\xC3\xA9", U'\u00E9'},
      {"\xE4\xB8\xAD", U'\u4E2D'},
      {"\xF0\x9F\x98\x80", U'\U0001F600'},
      {"\xEF\xBF\xBD", U'\uFFFD'},
      {"\xC0\x80", std::nullopt},          // overlong NUL
      {"\xE0\x80\xAF", std::nullopt},      // overlong '/'
      {"\xED\xA0\x80", std::nullopt},      // encoded surrogate
      {"\xF4\x90\x80\x80", std::nullopt},  // above U+10FFFF
      {"\xE4\xB8", std::nullopt},          // cut short
      {"\x80", std::nullopt},              // stray continuation
      {"\xFF", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = decodeUtf8(c.bytes, 0);
    // ASSERT ends the test at the first mismatch, so *c.codePoint is read only when an expected
    // value exists.
    ASSERT_EQ(got.has_value(), c.codePoint.has_value()) << c.bytes;
    if (got) {
      EXPECT_EQ(got->codePoint, *c.codePoint);
      // The decoded length must cover the whole input, so a sequence read short fails here.
      EXPECT_EQ(got->length, c.bytes.size());
    }
  }
}

TEST(IsValidUtf8, AcceptsOnlyWholeTextsOfShortestForms) {
  using namespace std::string_view_literals;
  // The sv literal keeps its embedded NUL, where a plain literal would end at it; "a\x80" "b" is
  // split because the hex escape would otherwise swallow the b.
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain ASCII, with \t and \n", true},
      {"\0 inside"sv, true},
      {"\xE5\xAD\xA6\xE6\xA0\xA1 school \xF0\x9F\x98\x80", true},
      {"\xEF\xBB\xBF\xE5\xAD\xA6", true},  // a byte-order mark is a character
      {"ok \xC3", false},                  // cut short at the end
      {"\xE4\xB8 x", false},               // cut short before ASCII
      {"\xC0\xAF", false},                 // overlong
      {"\xED\xA0\x80", false},             // encoded surrogate
      {"\xF4\x90\x80\x80", false},         // above U+10FFFF
      {"a\x80"
       "b",
       false},                                      // stray continuation
      {"\xD1\xF2\xB2\xC5\xD6\xD0\xD1\xA7", false},  // GB18030 text
      {"\xFF\xFE", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(isValidUtf8(text), valid) << text;
  }
}

TEST(AppendUtf8, RoundTripsThroughDecode) {
  // Pairs sit on both sides of each length change (0x7F/0x80, 0x7FF/0x800, 0xFFFF/0x10000), plus
  // NUL and the highest scalar value U+10FFFF.
  for (char32_t cp :
       {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
    std::string s;
    appendUtf8(s, cp);
    const auto back = decodeUtf8(s, 0);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->codePoint, cp);
    // Decoding must consume exactly the bytes appended, so any extra byte fails.
    EXPECT_EQ(back->length, s.size());
  }
}

TEST(TrimUnicodeWhiteSpace, TrimsEveryWhiteSpaceCharacterAtBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Literals are split before a following "a", which a hex escape would otherwise take as one more
  // digit.
  const Case cases[] = {
      {"  \xE7\xAC\xAC\xE4\xB8\x80\r\n", "\xE7\xAC\xAC\xE4\xB8\x80"},
      {"\xE3\x80\x80\xE3\x80\x80", ""},  // ideographic spaces only
      {"\t\v\f\xC2\x85\xC2\xA0x\xE2\x80\xA8\xE2\x80\xA9", "x"},
      {"\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F"
       "a b",
       "a b"},
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},                       // U+200B is not White_Space
      {"\xFF \xFF", "\xFF \xFF"},  // invalid bytes are kept
      {" \xE3\x80", "\xE3\x80"},   // a cut sequence at the end is not space
      {"", ""},
  };
  for (const auto& c : cases) {
    // The trimmed result is a view into c.in, compared by content with the expected text.
    EXPECT_EQ(trimUnicodeWhiteSpace(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace netcheck
