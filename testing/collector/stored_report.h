#pragma once

#include <string>

#include "collector/ingest/report_row.h"

namespace netcheck {

// A report as the intake hands it to the store: one school's small network, received at
// `receivedAt` (received_at form), its probe's answers naming `carriers`. Tests set the flags they
// need on the result.
inline ReportRow storedReport(const std::string& school, const std::string& receivedAt,
                              const std::string& carriers = "电信") {
  ReportRow r;
  r.clientData = {.School = school,
                  .LocalIP = "192.168.1.2",
                  .PublicIP = "203.0.113.7",
                  .ConfiguredDNS = "192.168.1.1",
                  .InterfacesInfo = "en0|192.168.1.2|192.168.1.1",
                  .Routes = "routes\n",
                  .OutboundIF = "en0 (192.168.1.2)",
                  .C4Result = "218.0.0.189 (电信)"};
  r.receivedAt = receivedAt;
  r.sourceIp = "203.0.113.7";
  r.analysis.dnsCarriers = carriers;
  return r;
}

}  // namespace netcheck
