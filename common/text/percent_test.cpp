#include "common/text/percent.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

TEST(PercentDecode, DecodesWholeEscapesAndKeepsEverythingElse) {
  struct Case {
    std::string_view text;
    std::string_view kept;   // PlusSign::kKept
    std::string_view space;  // PlusSign::kSpace
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"a%20b", "a b", "a b"},
      {"%41%4a%4A", "AJJ", "AJJ"},                    // either case
      {"p%40ss%3Aw0rd", "p@ss:w0rd", "p@ss:w0rd"},    // a password in a location
      {"%E7%8E%8B", "\xE7\x8E\x8B", "\xE7\x8E\x8B"},  // UTF-8 bytes, one escape each
      {"%00x", "\0x"sv, "\0x"sv},                     // NUL is a byte like any other
      {"%FF", "\xFF", "\xFF"},                        // not UTF-8, still decoded
      {"a+b%2B", "a+b+", "a b+"},                     // an escaped "+" is always "+"
      {"%", "%", "%"},                                // cut short: kept
      {"%4", "%4", "%4"},
      {"x%4", "x%4", "x%4"},
      {"%G1%1G", "%G1%1G", "%G1%1G"},  // not hexadecimal: kept
      {"%%41", "%A", "%A"},            // the first "%" is kept, then an escape
      {"%2541", "%41", "%41"},         // decoded once only
      {"% 1%-1%+1", "% 1%-1%+1", "% 1%-1% 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentDecode(c.text), c.kept) << c.text;
    EXPECT_EQ(percentDecode(c.text, PlusSign::kSpace), c.space) << c.text;
  }
}

}  // namespace
}  // namespace netcheck
