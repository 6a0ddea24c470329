/*
 * Runs one network check: the real collectors for interfaces, outbound and public addresses,
 * routes, DNS resolution and report submission fill one Collectors set, runCheck drives them over
 * standard input and output with the build's probe domain, and the console is closed afterwards.
 * The process exits with 0 whatever happens.
 */
#include <exception>
#include <string>

#include "agent/build_settings.h"
#include "agent/collection_client/public_ip.h"
#include "agent/collection_client/submit.h"
#include "agent/dnsprobe/probe.h"
#include "agent/main/check_run.h"
#include "agent/netsurvey/interfaces.h"
#include "agent/netsurvey/outbound_ip.h"
#include "agent/netsurvey/routes.h"
#include "agent/platform/console.h"

int main() {
  netcheck::prepareConsole();
  try {
    netcheck::Collectors collectors;
    collectors.getInterfacesInfo = netcheck::getInterfacesInfo;
    collectors.getOutboundIP = netcheck::getOutboundIP;
    collectors.getPublicIP = netcheck::getPublicIP;
    collectors.getRoutes = netcheck::getRoutes;
    collectors.resolveDomainWithDNS = netcheck::resolveDomainWithDNS;
    collectors.submitReport = netcheck::submitReport;
    netcheck::runCheck(netcheck::standardInput(), netcheck::standardOutput(), collectors,
                       netcheck::settings::kProbeDomain);
    // Reached only when runCheck returns; an exception skips closing the console.
    netcheck::closeConsole(netcheck::consoleFacts(), netcheck::standardInput(),
                           netcheck::standardOutput());
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): nothing left to report
    // Every collector absorbs its own failures; this only guards against running out of memory.
  }
  return 0;
}
