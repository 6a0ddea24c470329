/*
 * Tests parseSubmission, parseRecord over a second field table, and checkFieldLimits. fullBody
 * builds a valid body holding all eight keys, with optional text spliced in just before the
 * closing brace, and most faulty cases are made from it. kNextFields models a table that adds one
 * optional field, to show that both older and newer agents' bodies are accepted.
 */
#include "collector/ingest/submission.h"

#include <gtest/gtest.h>

#include "common/record/client_data.h"

namespace netcheck {
namespace {

// `extra` is placed after the last pair, so it must begin with a comma for the body to stay valid.
std::string fullBody(const std::string& extra = {}) {
  return R"~({"school":"一中","local_ip":"192.168.1.23","public_ip":"203.0.113.7",)~"
         R"~("configured_dns":"192.168.1.1","interfaces_info":"en0|192.168.1.23|192.168.1.1",)~"
         R"~("routes":"Routing tables\n","outbound_if":"en0 (192.168.1.23)",)~"
         R"~("c4_result":"218.0.0.189 (电信)")~" +
         extra + "}";
}

TEST(ParseSubmission, ReadsTheAgentsOwnBodyBackExactly) {
  // The record carries a quotation mark, markup characters, the stray byte 0xFF and control
  // characters, so the round trip through the agent's writer exercises its escapes.
  ClientData record{.School = "一\"中<&>\xff",
                    .LocalIP = "10.0.0.2",
                    .PublicIP = "",
                    .ConfiguredDNS = "a, b",
                    .InterfacesInfo = "x|y|",
                    .Routes = "line1\nline2\t\x0b\x7f",
                    .OutboundIF = "en0 (10.0.0.2)",
                    .C4Result = "解析失败: lookup x: no such host"};
  auto parsed = parseSubmission(encodeClientData(record));
  ASSERT_TRUE(std::holds_alternative<ClientData>(parsed));
  const auto& s = std::get<ClientData>(parsed);
  // The stray byte comes back as the three bytes of U+FFFD, the one difference the round trip
  // allows.
  EXPECT_EQ(s.School, "一\"中<&>\xEF\xBF\xBD");  // the agent sent \ufffd for the stray byte
  EXPECT_EQ(s.Routes, "line1\nline2\t\x0b\x7f");
  EXPECT_EQ(s.PublicIP, "");
  EXPECT_EQ(s.C4Result, record.C4Result);
}

TEST(ParseSubmission, KeepsExtraKeysOutOfTheFieldsAndAcceptsAnyValueThere) {
  // The nested value under the unknown key "agent" passes through skipValue and never reaches a
  // field.
  auto parsed = parseSubmission(fullBody(R"~(,"agent":{"v":[1,-2.5e3,true,null,"s"]})~"));
  ASSERT_TRUE(std::holds_alternative<ClientData>(parsed));
  EXPECT_EQ(std::get<ClientData>(parsed).School, "一中");
}

// A record of the next version: today's eight fields and one that agents send from version 2 on.
struct NextRecord {
  std::string school, localIp, publicIp, dns, interfaces, routes, outbound, c4, os;
};
// os_version is the only optional entry; its fallback "未知" is stored when a body lacks the key.
constexpr std::array<RecordField<NextRecord>, 9> kNextFields = {{
    {"school", &NextRecord::school, 1024, 1, FieldPresence::kRequired, {}},
    {"local_ip", &NextRecord::localIp, 1024, 1, FieldPresence::kRequired, {}},
    {"public_ip", &NextRecord::publicIp, 1024, 1, FieldPresence::kRequired, {}},
    {"configured_dns", &NextRecord::dns, 4096, 1, FieldPresence::kRequired, {}},
    {"interfaces_info", &NextRecord::interfaces, 16384, 1, FieldPresence::kRequired, {}},
    {"routes", &NextRecord::routes, 65536, 1, FieldPresence::kRequired, {}},
    {"outbound_if", &NextRecord::outbound, 1024, 1, FieldPresence::kRequired, {}},
    {"c4_result", &NextRecord::c4, 4096, 1, FieldPresence::kRequired, {}},
    {"os_version", &NextRecord::os, 256, 2, FieldPresence::kOptional, "未知"},
}};
static_assert(isCompatibleFieldTable(kNextFields));
// A field of version 2 that a collector would refuse old agents' records without, or a version
// going back, breaks the table's rules.
static_assert(!isCompatibleFieldTable(std::array<RecordField<NextRecord>, 2>{
    {{"school", &NextRecord::school, 1024, 1, FieldPresence::kRequired, {}},
     {"os_version", &NextRecord::os, 256, 2, FieldPresence::kRequired, {}}}}));
static_assert(!isCompatibleFieldTable(std::array<RecordField<NextRecord>, 2>{
    {{"os_version", &NextRecord::os, 256, 2, FieldPresence::kOptional, {}},
     {"school", &NextRecord::school, 1024, 1, FieldPresence::kRequired, {}}}}));

TEST(ParseSubmission, RecordsOfEveryVersionReachEveryCollector) {
  // An agent handed out before the field: the newer collector stores the field's default.
  auto old = parseRecord(fullBody(), kNextFields);
  ASSERT_TRUE(std::holds_alternative<NextRecord>(old)) << std::get<SubmissionError>(old).message;
  EXPECT_EQ(std::get<NextRecord>(old).os, "未知");
  EXPECT_EQ(std::get<NextRecord>(old).school, "一中");
  // A newer agent: today's collector ignores the key it does not know.
  const std::string newer = fullBody(R"~(,"os_version":"macOS 15.1")~");
  auto today = parseSubmission(newer);
  ASSERT_TRUE(std::holds_alternative<ClientData>(today));
  EXPECT_EQ(std::get<ClientData>(today).School, "一中");
  auto next = parseRecord(newer, kNextFields);
  ASSERT_TRUE(std::holds_alternative<NextRecord>(next));
  EXPECT_EQ(std::get<NextRecord>(next).os, "macOS 15.1");
  // A version-1 field stays required.
  std::string noSchool = fullBody();
  // The pair is removed together with its comma, so the body stays valid JSON and only the key is
  // missing.
  noSchool.replace(noSchool.find(R"~("school":"一中",)~"),
                   std::string(R"~("school":"一中",)~").size(), "");
  auto refused = parseRecord(noSchool, kNextFields);
  ASSERT_TRUE(std::holds_alternative<SubmissionError>(refused));
  EXPECT_EQ(std::get<SubmissionError>(refused).message, "缺少字段: school");
}

TEST(ParseSubmission, DecodesEscapesAndReplacesWhatATextColumnCannotHold) {
  const std::string body = R"~({"school":"\u4e00\ud83d\ude00\/\u0000\ud800x\udc00",)~"
                           R"~("local_ip":"","public_ip":"","configured_dns":"",)~"
                           R"~("interfaces_info":"","routes":"","outbound_if":"","c4_result":""})~";
  auto parsed = parseSubmission(body);
  ASSERT_TRUE(std::holds_alternative<ClientData>(parsed));
  EXPECT_EQ(std::get<ClientData>(parsed).School,
            "一\xF0\x9F\x98\x80/\xEF\xBF\xBD\xEF\xBF\xBDx\xEF\xBF\xBD");
}

TEST(ParseSubmission, RefusesFaultyBodiesAndNamesTheKey) {
  // Forty arrays under the top-level object make 41 levels, above kMaxJsonDepth.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  const struct {
    std::string body;
    std::string messagePart;
  } cases[] = {
      {"", "JSON 对象"},
      {"   ", "JSON 对象"},
      {"[]", "JSON 对象"},
      {"\"school\"", "JSON 对象"},
      {"\xEF\xBB\xBF" + fullBody(), "JSON 对象"},  // byte-order mark
      {fullBody() + "x", "之后"},
      {fullBody() + "{}", "之后"},
      {fullBody().substr(0, 40), "JSON"},
      {R"~({"school":"a"})~", "缺少字段: local_ip"},
      {R"~({"School":"a","local_ip":"","public_ip":"","configured_dns":"",)~"
       R"~("interfaces_info":"","routes":"","outbound_if":"","c4_result":""})~",
       "缺少字段: school"},
      {fullBody(R"~(,"school":"again")~"), "字段重复: school"},
      {R"~({"school":1,"local_ip":""})~", "字段必须是字符串: school"},
      {R"~({"school":null})~", "字段必须是字符串: school"},
      {R"~({"school":"\x41"})~", "转义"},
      {R"~({"school":"\u12G4"})~", "转义"},
      {R"~({"school":"\u12"})~", "转义"},
      {"{\"school\":\"a\x01\"}", "控制字符"},
      {"{\"school\":\"\xC3\x28\"}", "UTF-8"},
      {"{\"school\":\"\xED\xA0\x80\"}", "UTF-8"},  // encoded surrogate
      {fullBody(",\"x\":" + deep), "嵌套过深"},
      {fullBody(R"~(,"x":01)~"), "JSON"},
      {fullBody(R"~(,"x":tru)~"), "JSON"},
      {fullBody(R"~(,"x":[1,])~"), "JSON"},
      {fullBody(R"~(,)~"), "JSON"},
      {R"~({"school":"a",})~", "JSON"},
  };
  for (const auto& c : cases) {
    auto parsed = parseSubmission(c.body);
    ASSERT_TRUE(std::holds_alternative<SubmissionError>(parsed)) << c.body;
    EXPECT_NE(std::get<SubmissionError>(parsed).message.find(c.messagePart), std::string::npos)
        << c.body << " -> " << std::get<SubmissionError>(parsed).message;
  }
}

TEST(ParseSubmission, AcceptsNestingUpToTheLimit) {
  const int inner = kMaxJsonDepth - 1;  // the top-level object is the first level
  const std::string ok = std::string(static_cast<std::size_t>(inner), '[') +
                         std::string(static_cast<std::size_t>(inner), ']');
  EXPECT_TRUE(std::holds_alternative<ClientData>(parseSubmission(fullBody(",\"x\":" + ok))));
  // One more bracket makes 32 nested arrays plus the top-level object, 33 levels, one past the
  // limit.
  EXPECT_TRUE(
      std::holds_alternative<SubmissionError>(parseSubmission(fullBody(",\"x\":[" + ok + "]"))));
}

ClientData fittingRecord() {
  return {.School = "一中",
          .LocalIP = "192.168.1.23",
          .PublicIP = "203.0.113.7",
          .ConfiguredDNS = "192.168.1.1",
          .InterfacesInfo = "en0|192.168.1.23|192.168.1.1",
          .Routes = "Routing tables\n",
          .OutboundIF = "en0 (192.168.1.23)",
          .C4Result = "218.0.0.189 (电信)"};
}

TEST(CheckFieldLimits, EachFieldIsRefusedOneByteOverItsLimitAndNamed) {
  for (const auto& field : kClientDataFields) {
    // The padding below takes limit - 1 bytes, so a zero limit, which would also mean no limit at
    // all, must not occur in the table.
    ASSERT_GT(field.limit, 0U) << field.key;
    ClientData record = fittingRecord();
    // Exactly at the limit (the school padded with spaces, which trimming ignores): accepted.
    record.*field.member = "a" + std::string(field.limit - 1, ' ');
    EXPECT_FALSE(checkFieldLimits(record)) << field.key;
    (record.*field.member).push_back(' ');
    const auto fault = checkFieldLimits(record);
    ASSERT_TRUE(fault) << field.key;
    EXPECT_NE(fault->message.find(field.key), std::string::npos) << fault->message;
  }
}

TEST(CheckFieldLimits, SchoolIsCountedInCharactersAfterTrimmingAndMustNotBeEmpty) {
  // 200 of these make 600 bytes, so the school stays within its character count while its bytes
  // are three times as many.
  const std::string han = "中";  // three bytes, one character
  std::string twoHundred;
  for (std::size_t i = 0; i < kMaxSchoolCharacters; ++i) {
    twoHundred += han;
  }
  const struct {
    const char* name;
    std::string school;
    bool fits;
  } cases[] = {
      {"200 characters", twoHundred, true},
      {"200 characters among white space", "\u3000 " + twoHundred + "\t\n", true},
      {"201 characters", twoHundred + "x", false},
      {"empty", "", false},
      {"only white space", " \t\u3000", false},
      {"one character", "x", true},
  };
  for (const auto& c : cases) {
    ClientData record = fittingRecord();
    record.School = c.school;
    EXPECT_EQ(!checkFieldLimits(record), c.fits) << c.name;
  }
}

}  // namespace
}  // namespace netcheck
