/*
 * Checks decodeIpReply and IpReplyReader against a table of bodies, each with an expected address
 * or with nothing to mark a failure. Every table case runs once as a whole body and once for each
 * possible split into two feed calls, so the streamed path must agree with the whole-body path at
 * every byte boundary. Separate tests cover stopping at the end of the first value before finish,
 * the exact nesting limit, and a multi-megabyte skipped string fed in chunks.
 */
#include "agent/collection_client/json_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace netcheck {
namespace {

// An empty expected string means the reply decoded but carried no address, which is different from
// nothing.
struct Case {
  const char* name;
  std::string body;
  std::optional<std::string> expected;  // nothing: decoding fails
};

// The case's name in CTest's list, instead of the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// The names double as test-name suffixes through the generator passed to INSTANTIATE_TEST_SUITE_P,
// so each must be unique and made only of letters, digits and underscores.
const Case kCases[] = {
    {"plain", R"({"ip":"203.0.113.7"})", "203.0.113.7"},
    {"upper_key", R"({"IP":"203.0.113.7"})", "203.0.113.7"},
    {"mixed_key", R"({"iP":"1.2.3.4"})", "1.2.3.4"},
    {"escaped_key", R"({"\u0069\u0050":"1.2.3.4"})", "1.2.3.4"},
    {"leading_space", " \t\r\n{\"ip\" : \"1.2.3.4\" }", "1.2.3.4"},
    {"other_members_skipped",
     R"({"a":[1,-2.5e+3,true,false,null,{"ip":"nested"}],"ip":"9.9.9.9","z":{"q":[]}})", "9.9.9.9"},
    {"not_trimmed", R"({"ip":" 1.2.3.4 "})", " 1.2.3.4 "},
    {"last_string_wins", R"({"ip":"1.1.1.1","IP":"2.2.2.2"})", "2.2.2.2"},
    {"later_null_keeps", R"({"ip":"1.1.1.1","ip":null})", "1.1.1.1"},
    {"trailing_garbage", "{\"ip\":\"1.2.3.4\"}garbage{[\"", "1.2.3.4"},
    {"second_value_ignored", R"({"ip":"1.2.3.4"} {"ip":"5.6.7.8"})", "1.2.3.4"},
    {"missing_key", R"({"address":"1.2.3.4"})", ""},
    {"empty_object", "{}", ""},
    {"null_value", R"({"ip":null})", ""},
    {"top_level_null", "null", ""},
    {"key_with_extra_char", R"({"ipv4":"1.2.3.4","i p":"x"})", ""},
    {"escapes", R"({"ip":"a\"b\\c\/d\b\f\n\r\t\u00e9\u4e2d"})",
     "a\"b\\c/d\b\f\n\r\t\xC3\xA9\xE4\xB8\xAD"},
    {"surrogate_pair", R"({"ip":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
    {"lone_high_surrogate", R"({"ip":"\ud83dx"})", "\xEF\xBF\xBDx"},
    {"lone_low_surrogate", R"({"ip":"\ude00"})", "\xEF\xBF\xBD"},
    {"high_then_high_low", R"({"ip":"\ud800\ud83d\ude00"})", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    {"invalid_utf8_bytes", "{\"ip\":\"a\xFF\xE4\xB8z\"}", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
    {"raw_utf8_kept", "{\"ip\":\"\xE4\xB8\xAD\"}", "\xE4\xB8\xAD"},
    {"nul_escape", R"({"ip":"a\u0000b"})", std::string("a\0b", 3)},
    // Failures.
    {"empty_body", "", std::nullopt},
    {"white_space_only", " \n\t", std::nullopt},
    {"bare_string", R"("1.2.3.4")", std::nullopt},
    {"number", "42", std::nullopt},
    {"boolean", "true", std::nullopt},
    {"array", R"(["1.2.3.4"])", std::nullopt},
    {"byte_order_mark", "\xEF\xBB\xBF{\"ip\":\"1.2.3.4\"}", std::nullopt},
    {"ip_number", R"({"ip":1234})", std::nullopt},
    {"ip_bool", R"({"ip":true})", std::nullopt},
    {"ip_object", R"({"ip":{}})", std::nullopt},
    {"ip_array", R"({"ip":["1.2.3.4"]})", std::nullopt},
    {"cut_short", R"({"ip":"1.2.3.4")", std::nullopt},
    {"cut_in_string", R"({"ip":"1.2.)", std::nullopt},
    {"malformed_after_ip", R"({"ip":"1.2.3.4","x":tru})", std::nullopt},
    {"trailing_comma", R"({"ip":"1.2.3.4",})", std::nullopt},
    {"missing_colon", R"({"ip" "1.2.3.4"})", std::nullopt},
    {"single_quotes", R"({'ip':'1.2.3.4'})", std::nullopt},
    {"raw_control_char", "{\"ip\":\"a\tb\"}", std::nullopt},
    {"bad_escape", R"({"ip":"\x41"})", std::nullopt},
    {"short_unicode_escape", R"({"ip":"\u12"})", std::nullopt},
    {"leading_zero", R"({"a":01,"ip":"1"})", std::nullopt},
    {"bare_minus", R"({"a":-,"ip":"1"})", std::nullopt},
    {"bare_dot", R"({"a":1.,"ip":"1"})", std::nullopt},
    {"bare_exponent", R"({"a":1e,"ip":"1"})", std::nullopt},
    {"unclosed_nested", R"({"ip":"1","a":[1,2})", std::nullopt},
};

class DecodeIpReply : public testing::TestWithParam<Case> {};

TEST_P(DecodeIpReply, WholeBody) {
  const Case& c = GetParam();
  EXPECT_EQ(decodeIpReply(c.body), c.expected);
}

// Every split of the body into two pieces gives the same outcome as the whole body, so a value cut
// across network reads (inside an escape, a UTF-8 sequence or a key) decodes the same.
TEST_P(DecodeIpReply, AnySplitGivesSameResult) {
  const Case& c = GetParam();
  // cut runs from 0 to the size inclusive, so splits that leave an empty first or second piece are
  // tested too.
  for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
    IpReplyReader reader;
    reader.feed(std::string_view(c.body).substr(0, cut));
    reader.feed(std::string_view(c.body).substr(cut));
    const bool done = reader.finish() == IpReplyReader::Status::kDone;
    // ASSERT rather than EXPECT, so the address is never compared after a wrong status, and the
    // loop stops at the first failing cut.
    ASSERT_EQ(done, c.expected.has_value()) << "cut at " << cut;
    if (done) {
      EXPECT_EQ(reader.ip(), *c.expected) << "cut at " << cut;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DecodeIpReply, testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(IpReplyReader, StopsAtEndOfFirstValueWithoutEndOfBody) {
  IpReplyReader reader;
  // The object is still open, so the reader needs more even though the ip string is complete.
  EXPECT_EQ(reader.feed(R"({"ip":"1.2.3.4")"), IpReplyReader::Status::kNeedMore);
  EXPECT_EQ(reader.feed("}"), IpReplyReader::Status::kDone);
  EXPECT_EQ(reader.ip(), "1.2.3.4");
  // Whatever follows is not examined, not even when it is malformed.
  EXPECT_EQ(reader.feed("\x01{{{"), IpReplyReader::Status::kDone);
}

// Checks both sides of kMaxDepth, so an off-by-one in the depth check in startValue fails one of
// the two expectations.
TEST(IpReplyReader, DepthLimit) {
  const auto nested = [](std::size_t depth) {
    // depth counts the top-level object too.
    std::string body = "{\"a\":";
    // The top-level object plus depth − 1 arrays gives exactly depth open containers at the
    // innermost point.
    body += std::string(depth - 1, '[');
    body += std::string(depth - 1, ']');
    body += ",\"ip\":\"1.2.3.4\"}";
    return body;
  };
  EXPECT_EQ(decodeIpReply(nested(IpReplyReader::kMaxDepth)), "1.2.3.4");
  EXPECT_EQ(decodeIpReply(nested(IpReplyReader::kMaxDepth + 1)), std::nullopt);
}

TEST(IpReplyReader, LargeSkippedValueFedInPieces) {
  // Megabytes around the address decode fine in small pieces; the reader keeps none of them.
  IpReplyReader reader;
  reader.feed(R"({"pad":")");
  const std::string chunk(4096, 'x');
  // 1024 chunks of 4096 bytes give 4 MiB inside one skipped string, which the reader does not
  // store.
  for (int i = 0; i < 1024; ++i) {
    ASSERT_EQ(reader.feed(chunk), IpReplyReader::Status::kNeedMore);
  }
  reader.feed(R"(","ip":"1.2.3.4"})");
  EXPECT_EQ(reader.status(), IpReplyReader::Status::kDone);
  EXPECT_EQ(reader.ip(), "1.2.3.4");
}

}  // namespace
}  // namespace netcheck
