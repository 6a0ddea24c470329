#include "agent/netsurvey/routes.h"

#ifdef _WIN32

#include "agent/netsurvey/route_print.h"
#include "agent/platform/route_table.h"

namespace netcheck {

// Windows: the table read through the system's own call and written as route print shows it; no
// child process and no console code page stand between the table and the record.
std::string getRoutes() {
  std::optional<std::vector<RouteRow>> rows = listIPv4Routes();
  if (!rows) {
    return std::string(kRoutesUnavailable);
  }
  return formatRoutePrint(std::move(*rows));
}

}  // namespace netcheck

#else

#include <cstdlib>
#include <vector>

#include "agent/platform/child_process.h"

namespace netcheck {
namespace {

constexpr std::string_view kProgram = "netstat";

// A routing table of a school's computer is a few kilobytes; output beyond this is not a table
// and is not held in memory.
constexpr std::size_t kMaxRoutesOutput = std::size_t{32} << 20;

}  // namespace

std::string captureRoutes(const std::optional<std::string>& pathValue,
                          std::chrono::milliseconds timeLimit) {
  // Without PATH there is nowhere to look: no default list of directories is assumed.
  if (!pathValue) {
    return std::string(kRoutesUnavailable);
  }
  const std::optional<std::string> program = findProgram(*pathValue, kProgram);
  if (!program) {
    return std::string(kRoutesUnavailable);
  }
  const std::vector<std::string> arguments{std::string(kProgram), "-rn", "-f", "inet"};
  std::optional<std::string> output =
      runCapturingOutput(*program, arguments, CaptureLimits{timeLimit, kMaxRoutesOutput});
  if (!output) {
    return std::string(kRoutesUnavailable);
  }
  return std::move(*output);
}

std::string getRoutes() {
  const char* path = std::getenv("PATH");
  return captureRoutes(path == nullptr ? std::nullopt : std::optional<std::string>(path),
                       kRoutesTimeLimit);
}

}  // namespace netcheck

#endif
