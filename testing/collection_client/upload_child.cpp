// One upload of an empty record to the server named on the command line, printed to
// standard output, and the upload's peak resident memory in KiB on standard error.
//   collection_client_upload_child BASE_URL CA_FILE
//
// The upload runs in a process forked from this small one: a process keeps the peak of the one
// it was executed from (the test, with its large expected text), so only a fork from here
// measures the upload alone.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "agent/collection_client/submit.h"
#include "agent/platform/console.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    return 2;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    return 3;
  }
  if (pid == 0) {
    netcheck::ServerOptions options;
    options.baseUrl = argv[1];
    options.caFile = argv[2];
    options.userAgent = "netcheck-agent/test";
    options.proxies = netcheck::ProxyEnvironment{};
    netcheck::uploadReport(netcheck::ClientData{}, options, netcheck::standardOutput());
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return 4;
  }
  std::fprintf(stderr, "%ld\n", usage.ru_maxrss);  // KiB on Linux
  return 0;
}
