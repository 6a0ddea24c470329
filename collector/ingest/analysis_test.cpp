/*
 * Checks analyzeSubmission's flags and carrier list on a sample report and its variants, and
 * CarrierRanges' lookup, range precedence and parse errors.
 */
#include "collector/ingest/analysis.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

ClientData sample() {
  ClientData s;
  s.School = "一中";
  s.PublicIP = "203.0.113.7";
  s.ConfiguredDNS = "223.5.5.5, 192.168.1.1";
  s.Routes = "Routing tables\n";
  // Four answers with one carrier repeated, so the expected list shows both the removal of
  // duplicates and the first-seen order.
  s.C4Result = "218.0.0.189 (电信), 198.18.0.1 (移动), 218.0.0.190 (电信), 1.2.3.4 (未知)";
  return s;
}

TEST(AnalyzeSubmission, DerivesCarriersAndFlags) {
  auto a = analyzeSubmission(sample(), "203.0.113.7", nullptr);
  EXPECT_EQ(a.dnsCarriers, "电信,移动,未知");
  EXPECT_FALSE(a.probeFailed || a.noDns || a.publicIpMissing || a.publicIpMismatch ||
               a.privateDnsOnly || a.routesMissing || a.dnsCarrierMismatch);

  auto s = sample();
  s.C4Result = "解析失败: lookup probe on 192.168.1.1:53: no such host (电信)";
  // All three servers must count as private, the IPv6 link-local one included, for privateDnsOnly
  // to hold.
  s.ConfiguredDNS = "192.168.1.1, 10.0.0.1, fe80::1";
  s.Routes = "无法获取路由表";
  a = analyzeSubmission(s, "198.51.100.4", nullptr);
  EXPECT_TRUE(a.probeFailed);
  EXPECT_EQ(a.dnsCarriers, "");
  EXPECT_TRUE(a.privateDnsOnly);
  EXPECT_TRUE(a.routesMissing);
  EXPECT_TRUE(a.publicIpMismatch);

  s = sample();
  s.ConfiguredDNS = "";
  s.PublicIP = "";
  // An empty probe text is not a failure, so probeFailed stays false here while noDns and
  // publicIpMissing hold.
  s.C4Result = "";
  a = analyzeSubmission(s, "203.0.113.7", nullptr);
  EXPECT_TRUE(a.noDns && a.publicIpMissing);
  EXPECT_FALSE(a.privateDnsOnly || a.publicIpMismatch || a.probeFailed);

  // The same address written another way is no mismatch.
  s = sample();
  s.PublicIP = "2001:DB8::1";
  EXPECT_FALSE(analyzeSubmission(s, "2001:db8::1", nullptr).publicIpMismatch);
}

TEST(CarrierRanges, NamesTheExitCarrierAndFlagsAnotherDnsCarrier) {
  std::string error;
  auto ranges = CarrierRanges::parse(
      "# exit ranges\n203.0.113.0/24 电信\n203.0.113.128/25 联通  # more specific\n\n"
      "2001:db8::/32\t移动\n",
      error);
  ASSERT_TRUE(ranges) << error;
  EXPECT_EQ(ranges->carrierOf("203.0.113.7"), "电信");
  // .200 lies in both the /24 and the /25. The /25 is listed second yet wins, because the ranges
  // are sorted by prefix length.
  EXPECT_EQ(ranges->carrierOf("203.0.113.200"), "联通");
  EXPECT_EQ(ranges->carrierOf("2001:db8::5"), "移动");
  EXPECT_EQ(ranges->carrierOf("198.51.100.1"), "");

  auto s = sample();
  s.C4Result = "218.0.0.189 (电信), 1.2.3.4 (未知)";
  auto a = analyzeSubmission(s, "203.0.113.7", &*ranges);
  EXPECT_EQ(a.exitCarrier, "电信");
  EXPECT_FALSE(a.dnsCarrierMismatch);
  a = analyzeSubmission(s, "203.0.113.200", &*ranges);
  EXPECT_EQ(a.exitCarrier, "联通");
  // The exit range names a different carrier than the probe's known answer, so the mismatch is
  // flagged; the unknown answer is ignored.
  EXPECT_TRUE(a.dnsCarrierMismatch);
  a = analyzeSubmission(s, "198.51.100.1", &*ranges);  // exit carrier unknown: no finding
  EXPECT_FALSE(a.dnsCarrierMismatch);

  // A CIDR with no word fails, and the error names the line.
  EXPECT_FALSE(CarrierRanges::parse("203.0.113.0/24\n", error));
  EXPECT_NE(error.find("line 1"), std::string::npos);
  // A first token that is not a CIDR fails as well.
  EXPECT_FALSE(CarrierRanges::parse("ok 电信\n", error));
}

}  // namespace
}  // namespace netcheck
