#include "agent/main/check_run.h"

#include <gtest/gtest.h>

#include <vector>

namespace netcheck {
namespace {

TEST(ReadSchoolName, TrimsUnicodeWhiteSpaceAndTakesOnlyTheFirstLine) {
  // A trailing "\r" counts as white space, inner spaces stay, and an invalid byte passes through
  // untouched.
  const std::pair<std::string, std::string> cases[] = {
      {"\n", "未知学校"},
      {"", "未知学校"},  // end of input at once
      {"     \n", "未知学校"},
      {"\xe3\x80\x80\xe3\x80\x80\n", "未知学校"},  // ideographic spaces
      {"  第一中学\r\n", "第一中学"},
      {"第一 中学\n", "第一 中学"},
      {"第一中学", "第一中学"},  // no line feed before the end
      {"第一中学\n第二中学\n", "第一中学"},
      {"\t\xc2\xa0学校\xe2\x80\xa9\n", "学校"},
      {"a\xff\n", "a\xff"},  // bytes are taken as they come
  };
  for (const auto& [input, name] : cases) {
    StringInput in(input);
    EXPECT_EQ(readSchoolName(in), name) << input;
    // The same bytes arriving one at a time, as typed.
    StringInput typed(input, 1);
    EXPECT_EQ(readSchoolName(typed), name) << input;
  }
}

TEST(ReadSchoolName, ReadsLinesLongerThanOneBufferAndStopsAtTheLineFeed) {
  const std::string longName(10000, 'x');
  StringInput in(longName + "\nrest");
  EXPECT_EQ(readSchoolName(in), longName);
  // 10000 − 2 × 4096 = 1808 name bytes arrive in the third read, together with the line feed and
  // "rest".
  EXPECT_EQ(in.reads(), 3U);  // 4096 + 4096 + the rest with the line feed; no read after it
}

// Builds InterfaceDetails with the given names and DNS lists; every entry gets the same single IP,
// which these tests never inspect.
std::vector<InterfaceDetails> entries(
    std::initializer_list<std::pair<const char*, std::vector<std::string>>> list) {
  std::vector<InterfaceDetails> out;
  for (const auto& [name, dns] : list) {
    out.push_back(InterfaceDetails{name, {"10.0.0.1"}, dns});
  }
  return out;
}

TEST(ConfiguredDns, KeepsFirstOccurrencesAndDropsEmpties) {
  const std::vector<std::string> dns = {"192.168.1.1", "192.168.1.1", "192.0.2.53"};
  // With three entries sharing one list, the duplicate within the list and the repeats across
  // entries collapse to two servers.
  EXPECT_EQ(configuredDns(entries({{"en0", dns}, {"en1", dns}, {"utun4", dns}})),
            (std::vector<std::string>{"192.168.1.1", "192.0.2.53"}));
  EXPECT_EQ(configuredDns(entries({{"en0", {"", "b", "a"}}, {"en1", {"a", "c", ""}}})),
            (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_TRUE(configuredDns(entries({{"en0", {}}, {"en1", {}}})).empty());
  EXPECT_TRUE(configuredDns({}).empty());
}

TEST(ChooseProbeServer, TakesTheFirstServerOfTheOutboundInterface) {
  const std::vector<std::string> dns = {"192.168.1.1", "192.0.2.53"};
  struct Case {
    std::vector<InterfaceDetails> interfaces;
    std::string outboundIf;
    std::string server;
  };
  const Case cases[] = {
      {entries({{"utun4", {"10.8.0.1"}}, {"en0", dns}}), "en0 (192.168.1.23)", "192.168.1.1"},
      {entries({{"en0", {}}, {"en0", {"192.0.2.9"}}}), "en0 (192.168.1.23)", "192.0.2.9"},
      {entries({{"en0", dns}}), "未知 (192.168.1.23)", ""},
      {entries({{"en0", dns}}), "", ""},
      {entries({{"en0", dns}}), "en0", "192.168.1.1"},  // a text without " (" is all name
      // Windows names its adapters with spaces: the name runs to the last " (".
      {entries({{"以太网", {"192.0.2.1"}}, {"以太网 2", dns}}), "以太网 2 (192.168.1.23)",
       "192.168.1.1"},
      {entries({{"a (b)", dns}}), "a (b) (192.168.1.23)", "192.168.1.1"},
      {entries({{"EN0", dns}}), "en0 (192.168.1.23)", ""},
      {{}, "en0 (192.168.1.23)", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseProbeServer(c.interfaces, c.outboundIf), c.server) << c.outboundIf;
  }
}

// Everything runCheck writes before the report; the school name typed at the prompt is not echoed.
constexpr std::string_view kBanner =
    "=====================================\n"
    "    网络环境连通性与 DNS 自检工具\n"
    "=====================================\n"
    "请输入您的学校名称 (按回车确认): "
    "正在收集网络信息，请稍候...\n";

// Fake collectors that record the order of calls and what the probe and the upload received.
struct FakeRun {
  InterfacesSurvey survey;
  std::vector<std::string> calls;
  std::string probeDomain;
  std::string probeServer;
  std::optional<ClientData> submitted;

  // Each lambda captures this, so the FakeRun must outlive the Collectors it returns.
  Collectors collectors() {
    Collectors c;
    c.getInterfacesInfo = [this] {
      calls.push_back("interfaces");
      // Returned by copy, which leaves survey intact for comparison after the run.
      return survey;
    };
    c.getOutboundIP = [this] {
      calls.push_back("outbound");
      return std::string("192.168.1.23");
    };
    c.getPublicIP = [this] {
      calls.push_back("public");
      return std::string("203.0.113.7");
    };
    c.getRoutes = [this] {
      calls.push_back("routes");
      return std::string("Routing tables\n");
    };
    c.resolveDomainWithDNS = [this](const std::string& domain, const std::string& server) {
      calls.push_back("probe");
      probeDomain = domain;
      probeServer = server;
      return std::string("218.0.0.189 (电信)");
    };
    c.submitReport = [this](ClientData record) {
      calls.push_back("submit");
      submitted = std::move(record);
    };
    return c;
  }
};

TEST(RunCheck, PrintsTheWholeConsoleTextAndUploadsTheRecord) {
  FakeRun run;
  const std::vector<std::string> dns = {"192.168.1.1", "192.0.2.53"};
  // Both entries share a DNS list, so the configured servers appear once in the record while the
  // report lists each entry's own.
  run.survey.Details = {InterfaceDetails{"en0", {"192.168.1.23"}, dns},
                        InterfaceDetails{"utun4", {"10.8.0.2"}, dns}};
  run.survey.InterfacesInfo =
      "en0|192.168.1.23|192.168.1.1,192.0.2.53;utun4|10.8.0.2|192.168.1.1,192.0.2.53";
  run.survey.OutboundIF = "en0 (192.168.1.23)";
  // Only the first line is read; "ignored" never reaches the name.
  StringInput in("  第一中学\r\nignored\n");
  StringOutput out;
  runCheck(in, out, run.collectors(), "probe.example.com");

  EXPECT_EQ(out.text(), std::string(kBanner) +
                            "\n"
                            "学校名称:      第一中学\n"
                            "本地配置 IP:      en0 (192.168.1.23)\n"
                            "NAT出口 IP:       203.0.113.7\n"
                            "DNS拨测多线域名probe.example.com结果:  218.0.0.189 (电信)\n"
                            "DNS配置信息:\n"
                            "  > en0\n"
                            "    IP:  192.168.1.23\n"
                            "    DNS: 192.168.1.1, 192.0.2.53\n"
                            "  > utun4\n"
                            "    IP:  10.8.0.2\n"
                            "    DNS: 192.168.1.1, 192.0.2.53\n"
                            "\n"
                            "注意事项 dns拨测只使用出网网卡的首DNS进行拨测\n");
  // The probe runs after the public IP and routes collectors, and the upload comes last.
  EXPECT_EQ(run.calls, (std::vector<std::string>{"interfaces", "outbound", "public", "routes",
                                                 "probe", "submit"}));
  EXPECT_EQ(run.probeDomain, "probe.example.com");
  // The first server of en0, the interface the outbound text names.
  EXPECT_EQ(run.probeServer, "192.168.1.1");
  ASSERT_TRUE(run.submitted.has_value());
  const ClientData& r = *run.submitted;
  EXPECT_EQ(r.School, "第一中学");
  EXPECT_EQ(r.LocalIP, "192.168.1.23");
  EXPECT_EQ(r.PublicIP, "203.0.113.7");
  EXPECT_EQ(r.ConfiguredDNS, "192.168.1.1, 192.0.2.53");
  EXPECT_EQ(r.InterfacesInfo, run.survey.InterfacesInfo);
  EXPECT_EQ(r.Routes, "Routing tables\n");
  EXPECT_EQ(r.OutboundIF, "en0 (192.168.1.23)");
  EXPECT_EQ(r.C4Result, "218.0.0.189 (电信)");
}

TEST(FormatReport, KeepsLabelsAndTheirSpacesWhenValuesAreEmpty) {
  ClientData record;
  record.School = "未知学校";
  const std::vector<InterfaceDetails> interfaces = {
      InterfaceDetails{"en0", {"192.168.1.23", "192.168.1.24"}, {}}};
  // Empty values keep their labels and trailing spaces, and an empty DNS list still prints its
  // line.
  EXPECT_EQ(formatReport(record, interfaces, "d.example"),
            "\n"
            "学校名称:      未知学校\n"
            "本地配置 IP:      \n"
            "NAT出口 IP:       \n"
            "DNS拨测多线域名d.example结果:  \n"
            "DNS配置信息:\n"
            "  > en0\n"
            "    IP:  192.168.1.23, 192.168.1.24\n"
            "    DNS: \n"
            "\n"
            "注意事项 dns拨测只使用出网网卡的首DNS进行拨测\n");
  // No interfaces: the DNS heading is followed directly by the empty line.
  EXPECT_NE(formatReport(record, {}, "d.example").find("DNS配置信息:\n\n注意事项"),
            std::string::npos);
}

TEST(RunCheck, WithoutInterfacesProbesThroughTheSystemResolverAndStillUploads) {
  FakeRun run;
  // With no survey entries, nothing matches the outbound name, so the probe gets an empty server;
  // the empty input gives the unknown-school name.
  run.survey.OutboundIF = "未知 (192.168.1.23)";
  StringInput in("");
  StringOutput out;
  runCheck(in, out, run.collectors(), "probe.example.com");
  EXPECT_EQ(run.probeServer, "");
  ASSERT_TRUE(run.submitted.has_value());
  EXPECT_EQ(run.submitted->School, "未知学校");
  EXPECT_EQ(run.submitted->ConfiguredDNS, "");
  EXPECT_NE(out.text().find("本地配置 IP:      未知 (192.168.1.23)\n"), std::string::npos);
}

}  // namespace
}  // namespace netcheck
