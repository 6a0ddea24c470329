#include "collector/downloads/agents.h"

namespace netcheck {

const PlatformInfo& platformInfo(Platform platform) {
  for (const auto& info : kPlatforms) {
    if (info.platform == platform) {
      return info;
    }
  }
  return kPlatforms.front();
}

std::optional<Platform> platformFromQuery(std::string_view value) {
  for (const auto& info : kPlatforms) {
    if (info.query == value) {
      return info.platform;
    }
  }
  return std::nullopt;
}

Platform platformFromUserAgent(std::string_view userAgent) {
  const auto has = [userAgent](std::string_view part) {
    return userAgent.find(part) != std::string_view::npos;
  };
  if (has("Macintosh") || has("Mac OS X")) {
    return Platform::kMacos;
  }
  if (has("Linux") && (has("aarch64") || has("arm64") || has("ARM64"))) {
    return Platform::kLinuxArm64;
  }
  return Platform::kLinuxX8664;
}

bool isMobileUserAgent(std::string_view userAgent) {
  for (std::string_view part : {"iPhone", "iPad", "Android", "Mobile"}) {
    if (userAgent.find(part) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::string agentCommandLine(const std::string& publicUrl, AgentFile file) {
  return "curl -fsSLo ~/netcheck-agent " + publicUrl + "/get/" +
         std::string(agentFileInfo(file).route) +
         " && chmod +x ~/netcheck-agent && ~/netcheck-agent";
}

}  // namespace netcheck
