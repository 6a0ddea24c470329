#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/console/console.h"
#include "agent/netsurvey/interfaces.h"
#include "common/record/client_data.h"

namespace netcheck {

// The collectors a run calls, each once, in this order. main wires the real ones; tests pass fakes.
struct Collectors {
  std::function<InterfacesSurvey()> getInterfacesInfo;
  std::function<std::string()> getOutboundIP;
  std::function<std::string()> getPublicIP;
  std::function<std::string()> getRoutes;
  std::function<std::string(const std::string& domain, const std::string& server)>
      resolveDomainWithDNS;
  std::function<void(ClientData)> submitReport;
};

// Reads the school's name from input: up to and including the first line feed, in reads of 4096
// bytes; the end of input or a read error before it takes what arrived. The name is trimmed of
// Unicode white space, and "未知学校" stands for an empty one.
std::string readSchoolName(Input& input);

// The configured DNS servers of every entry, each once, empties left out, in order of first
// occurrence.
std::vector<std::string> configuredDns(const std::vector<InterfaceDetails>& interfaces);

// The first DNS server of the first entry named like the outbound interface whose DNS list is not
// empty; empty when there is none.
std::string chooseProbeServer(const std::vector<InterfaceDetails>& interfaces,
                              std::string_view outboundIf);

// The console report printed before the upload.
std::string formatReport(const ClientData& record, const std::vector<InterfaceDetails>& interfaces,
                         std::string_view probeDomain);

// One check run: banner, prompt, name, collectors, record, report, upload.
void runCheck(Input& input, Output& out, const Collectors& collectors,
              std::string_view probeDomain);

}  // namespace netcheck
