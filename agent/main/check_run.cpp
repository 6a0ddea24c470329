/*
 * Runs one self-check session. It prints a banner and prompt, reads the school name, and calls
 * each collector once in a fixed order. It then fills a ClientData record, prints the report and
 * hands the record to the upload collector. The probe's server is the first DNS server of the
 * outbound interface, picked from the survey before the record takes over the survey's outbound
 * text; an empty pick is passed on as is.
 */
#include "agent/main/check_run.h"

#include <algorithm>
#include <cstddef>

#include "common/text/ascii.h"
#include "common/text/utf8.h"

namespace netcheck {
namespace {

constexpr std::string_view kUnknownSchool = "未知学校";
constexpr std::size_t kReadChunk = 4096;

}  // namespace

// Stops at the first chunk that holds a line feed, so input after that chunk is never requested;
// bytes after the line feed within that chunk are dropped.
std::string readSchoolName(Input& input) {
  std::string line;
  char buffer[kReadChunk];
  while (true) {
    const std::size_t n = input.read(buffer, sizeof buffer);
    if (n == 0) {
      break;  // end of input or a read error: what arrived so far is the line
    }
    const std::string_view chunk(buffer, n);
    const std::size_t newline = chunk.find('\n');
    if (newline != std::string_view::npos) {
      line.append(chunk.substr(0, newline + 1));
      break;
    }
    line.append(chunk);
  }
  // The line feed, and a carriage return before it, go with the trimmed white space.
  const std::string_view name = trimUnicodeWhiteSpace(line);
  return name.empty() ? std::string(kUnknownSchool) : std::string(name);
}

std::vector<std::string> configuredDns(const std::vector<InterfaceDetails>& interfaces) {
  std::vector<std::string> servers;
  for (const auto& entry : interfaces) {
    for (const auto& server : entry.DNS) {
      // The linear search keeps first-occurrence order and drops duplicates both within and across
      // entries.
      if (!server.empty() && std::find(servers.begin(), servers.end(), server) == servers.end()) {
        servers.push_back(server);
      }
    }
  }
  return servers;
}

std::string chooseProbeServer(const std::vector<InterfaceDetails>& interfaces,
                              std::string_view outboundIf) {
  // The outbound text carries the interface name before its address; the comparison with entry
  // names is exact, case included.
  const std::string_view name = outboundInterfaceName(outboundIf);
  for (const auto& entry : interfaces) {
    // An entry with the right name but no DNS list is passed over, so a later entry of that name
    // can supply the server.
    if (entry.Name == name && !entry.DNS.empty()) {
      return entry.DNS.front();
    }
  }
  return {};
}

std::string formatReport(const ClientData& record, const std::vector<InterfaceDetails>& interfaces,
                         std::string_view probeDomain) {
  std::string out;
  out += "\n";
  out += "学校名称:      " + record.School + "\n";
  // This label prints the outbound interface text, not LocalIP.
  out += "本地配置 IP:      " + record.OutboundIF + "\n";
  out += "NAT出口 IP:       " + record.PublicIP + "\n";
  out += "DNS拨测多线域名";
  out += probeDomain;
  out += "结果:  " + record.C4Result + "\n";
  out += "DNS配置信息:\n";
  for (const auto& entry : interfaces) {
    out += "  > " + entry.Name + "\n";
    out += "    IP:  " + joinTexts(entry.IPs, ", ") + "\n";
    out += "    DNS: " + joinTexts(entry.DNS, ", ") + "\n";
  }
  out += "\n";
  out += "注意事项 dns拨测只使用出网网卡的首DNS进行拨测\n";
  return out;
}

void runCheck(Input& input, Output& out, const Collectors& collectors,
              std::string_view probeDomain) {
  out.write("=====================================\n");
  out.write("    网络环境连通性与 DNS 自检工具\n");
  out.write("=====================================\n");
  out.write("请输入您的学校名称 (按回车确认): ");
  ClientData record;
  record.School = readSchoolName(input);
  out.write("正在收集网络信息，请稍候...\n");

  InterfacesSurvey survey = collectors.getInterfacesInfo();
  record.LocalIP = collectors.getOutboundIP();
  record.ConfiguredDNS = formatConfiguredDns(configuredDns(survey.Details));
  // Chosen while survey.OutboundIF still holds its text, since that text is moved into the record
  // below; survey.Details stays intact for formatReport.
  const std::string probeServer = chooseProbeServer(survey.Details, survey.OutboundIF);
  record.PublicIP = collectors.getPublicIP();
  record.Routes = collectors.getRoutes();
  record.C4Result = collectors.resolveDomainWithDNS(std::string(probeDomain), probeServer);
  record.InterfacesInfo = std::move(survey.InterfacesInfo);
  record.OutboundIF = std::move(survey.OutboundIF);

  out.write(formatReport(record, survey.Details, probeDomain));
  // The record is moved into the upload last, after the report has read it.
  collectors.submitReport(std::move(record));
}

}  // namespace netcheck
