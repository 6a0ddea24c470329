#include <csignal>
#include <exception>
#include <string>

#include <unistd.h>

#include "build_settings.h"
#include "console/console.h"
#include "dnsprobe/probe.h"
#include "main/check_run.h"
#include "netsurvey/interfaces.h"
#include "netsurvey/outbound_ip.h"
#include "netsurvey/routes.h"
#include "server/public_ip.h"
#include "server/submit.h"

int main() {
  // A console that goes away (output piped into a program that exits early) must not end the run
  // before the record is uploaded: writes then fail with EPIPE and are dropped.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    netcheck::Collectors collectors;
    collectors.getInterfacesInfo = netcheck::getInterfacesInfo;
    collectors.getOutboundIP = netcheck::getOutboundIP;
    collectors.getPublicIP = netcheck::getPublicIP;
    collectors.getRoutes = netcheck::getRoutes;
    collectors.resolveDomainWithDNS = netcheck::resolveDomainWithDNS;
    collectors.submitReport = netcheck::submitReport;
    netcheck::runCheck(STDIN_FILENO, netcheck::standardOutput(), collectors,
                       netcheck::settings::kProbeDomain);
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): nothing left to report
    // Every collector absorbs its own failures; this only guards against running out of memory.
  }
  return 0;
}
