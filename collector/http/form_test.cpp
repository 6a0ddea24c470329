/*
 * Table-driven tests for the form-body and Cookie-header parsers and for pairValue: each case
 * compares the parsed name/value list, in order, with the expected pairs, and a long repeated
 * input checks that both parsers stop at kMaxFormPairs entries.
 */
#include "collector/http/form.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Hex digits in an escape decode in either case, '+' becomes a space, an empty name is kept, and a
// trailing '&' adds no pair.
TEST(FormUrlEncoded, DecodesPairsInOrder) {
  const struct {
    std::string_view body;
    Pairs pairs;
  } cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"password=x+y%21%e4%BD%A0", {{"password", "x y!\xe4\xbd\xa0"}}},
      {"a=1&&b", {{"a", "1"}, {"b", ""}}},            // empty pair skipped, bare name
      {"a=%zz%4&b=%", {{"a", "%zz%4"}, {"b", "%"}}},  // malformed escapes kept as sent
      {"a=b=c&a=2", {{"a", "b=c"}, {"a", "2"}}},      // only the first '=' splits
      {"%61%3D=%26", {{"a=", "&"}}},                  // escaped separators are data
      {"=v&", {{"", "v"}}},
  };
  for (const auto& c : cases) {
    // Streaming the input after the check makes a failing case name the body that broke it.
    EXPECT_EQ(parseFormUrlEncoded(c.body), c.pairs) << c.body;
  }
}

// Spaces and tabs around names and values are trimmed, and one pair of surrounding double quotes
// is removed from a value, while a lone '"' stays as sent.
TEST(CookieHeader, ReadsTrimmedPairsAndSkipsPiecesWithoutAName) {
  const struct {
    std::string_view header;
    Pairs pairs;
  } cases[] = {
      {"", {}},
      {"nc_session=abc", {{"nc_session", "abc"}}},
      {"a=1; b=2;c=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {" \ta = 1 \t; junk; =x; b=", {{"a", "1"}, {"b", ""}}},
      {"q=\"quoted value\"; r=\"", {{"q", "quoted value"}, {"r", "\""}}},
      {"a=%41+b", {{"a", "%41+b"}}},  // values are not decoded
      {"x=1=2", {{"x", "1=2"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseCookieHeader(c.header), c.pairs) << c.header;
  }
}

TEST(FormAndCookies, AHostileInputGivesABoundedList) {
  std::string body;
  std::string cookies;
  // The 10000 pairs exceed the cap, so a size equal to kMaxFormPairs shows that the list is cut
  // rather than the parse failing.
  for (int i = 0; i < 10000; ++i) {
    body += "k=v&";
    cookies += "k=v; ";
  }
  EXPECT_EQ(parseFormUrlEncoded(body).size(), kMaxFormPairs);
  EXPECT_EQ(parseCookieHeader(cookies).size(), kMaxFormPairs);
  // A repeated name gives its first value; a missing name gives an empty string.
  EXPECT_EQ(pairValue(parseFormUrlEncoded("a=1&b=2&a=3"), "a"), "1");
  EXPECT_EQ(pairValue({}, "a"), "");
}

}  // namespace
}  // namespace netcheck
