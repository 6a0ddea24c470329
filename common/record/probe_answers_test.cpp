/*
 * Checks three things: formatted answer lists parse back entry by entry, parsing keeps every piece
 * of arbitrary text with the right wellFormed flag, and failure texts are recognised by their
 * prefix and never read as well-formed answers.
 */
#include "common/record/probe_answers.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

// Flags any entry that does not parse as "address (word)" but still copies it, so the caller's
// size check keeps counting every entry.
std::vector<ProbeAnswer> wellFormedAnswers(std::string_view text) {
  std::vector<ProbeAnswer> answers;
  for (const auto& entry : parseProbeAnswers(text)) {
    EXPECT_TRUE(entry.wellFormed) << entry.text;
    answers.push_back({std::string(entry.address), std::string(entry.carrier)});
  }
  return answers;
}

TEST(ProbeAnswers, WrittenAnswersParseBack) {
  const std::vector<std::vector<ProbeAnswer>> cases = {
      {},
      {{"218.0.0.189", "电信"}},
      {{"218.0.0.189", "电信"}, {"198.18.0.7", "移动"}, {"198.18.0.7", "移动"}},
      {{"2001:db8::c612:1", "移动"}, {"2001:db8::2", "未知"}},
      {{"10.0.0.1", ""}, {"", "未知"}},
      // An address holding " (" is read up to the carrier's own " (".
      {{"a (b)", "联通"}, {"x)", "教育网"}},
  };
  for (const auto& answers : cases) {
    const std::string text = formatProbeAnswers(answers);
    const auto parsed = wellFormedAnswers(text);
    ASSERT_EQ(parsed.size(), answers.size()) << text;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      EXPECT_EQ(parsed[i].address, answers[i].address) << text;
      EXPECT_EQ(parsed[i].carrier, answers[i].carrier) << text;
    }
  }
  EXPECT_EQ(formatProbeAnswers({{"218.0.0.189", "电信"}, {"198.18.0.7", "移动"}}),
            "218.0.0.189 (电信), 198.18.0.7 (移动)");
}

TEST(ProbeAnswers, KeepsEveryPieceOfTextThatIsNoAnswer) {
  struct Case {
    std::string text;
    std::vector<std::string> entries;  // each entry's text
    std::vector<bool> wellFormed;
  };
  const Case cases[] = {
      {"", {}, {}},
      {"1.2.3.4", {"1.2.3.4"}, {false}},
      {"1.2.3.4 (电信", {"1.2.3.4 (电信"}, {false}},
      {"1.2.3.4(电信)", {"1.2.3.4(电信)"}, {false}},
      {"a (b), ", {"a (b)", ""}, {true, false}},
      {", a (b),c (d)", {"", "a (b),c (d)"}, {false, true}},
      {" ()", {" ()"}, {true}},
      {std::string("\xff (\0)", 5), {std::string("\xff (\0)", 5)}, {true}},  // any bytes
  };
  for (const auto& c : cases) {
    const auto entries = parseProbeAnswers(c.text);
    ASSERT_EQ(entries.size(), c.entries.size()) << c.text;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].text, c.entries[i]) << c.text;
      EXPECT_EQ(entries[i].wellFormed, c.wellFormed[i]) << c.text;
      if (!entries[i].wellFormed) {
        EXPECT_TRUE(entries[i].address.empty() && entries[i].carrier.empty()) << c.text;
      }
    }
  }
  // The last " (" opens the carrier word.
  const auto nested = parseProbeAnswers("a (b) (c)");
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0].address, "a (b)");
  EXPECT_EQ(nested[0].carrier, "c");
}

TEST(ProbeAnswers, FailureTextIsRecognisedAndNoAnswer) {
  const std::string onServer =
      formatProbeFailure("probe.example.com", "[2001:db8::53]:53", "i/o timeout");
  EXPECT_EQ(onServer, "解析失败: lookup probe.example.com on [2001:db8::53]:53: i/o timeout");
  // The explicit length keeps the NUL inside the domain, and the failure text carries it through
  // unchanged.
  const std::string system = formatProbeFailure(std::string_view("a\0b", 3), "", "no such host");
  EXPECT_EQ(system, std::string("解析失败: lookup a") + '\0' + "b: no such host");
  for (const auto& text : {onServer, system}) {
    EXPECT_TRUE(isProbeFailure(text));
    const auto entries = parseProbeAnswers(text);
    ASSERT_EQ(entries.size(), 1u);
    // These failure texts end in their cause rather than ')', so the single entry is not
    // wellFormed.
    EXPECT_FALSE(entries[0].wellFormed);
  }
  // A cause with ", " and "(...)" in it still reads as a failure, never as answers.
  EXPECT_TRUE(isProbeFailure(formatProbeFailure("x", "", "a (b), c (d)")));
  // The prefix without its final space, and the prefix after a leading space, are both rejected.
  for (const std::string_view text : {"", "解析失败:", " 解析失败: x", "218.0.0.189 (电信)"}) {
    EXPECT_FALSE(isProbeFailure(text)) << text;
  }
}

}  // namespace
}  // namespace netcheck
