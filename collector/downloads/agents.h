#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace netcheck {

// The files that /get hands out. Each route name maps to one fixed file name of the release
// folder; nothing a client sends ever becomes part of a path.
enum class AgentFile : std::size_t { kMacos, kMacosZip, kLinuxX8664, kLinuxArm64 };

struct AgentFileInfo {
  AgentFile file;
  std::string_view route;     // under /get/
  std::string_view fileName;  // in the release folder and in Content-Disposition
  std::string_view contentType;
};
inline constexpr std::array<AgentFileInfo, 4> kAgentFiles = {{
    {AgentFile::kMacos, "macos", "netcheck-agent-macos", "application/octet-stream"},
    {AgentFile::kMacosZip, "macos.zip", "netcheck-agent-macos.zip", "application/zip"},
    {AgentFile::kLinuxX8664, "linux-x86_64", "netcheck-agent-linux-x86_64",
     "application/octet-stream"},
    {AgentFile::kLinuxArm64, "linux-arm64", "netcheck-agent-linux-arm64",
     "application/octet-stream"},
}};
inline const AgentFileInfo& agentFileInfo(AgentFile file) {
  return kAgentFiles[static_cast<std::size_t>(file)];
}

// The computers the page has instructions for, with their value of /get?os=.
enum class Platform { kMacos, kLinuxX8664, kLinuxArm64 };
struct PlatformInfo {
  Platform platform;
  std::string_view query;  // the value of os=
  std::string_view label;  // as the page names it
  AgentFile agent;         // the file its one line downloads
};
inline constexpr std::array<PlatformInfo, 3> kPlatforms = {{
    {Platform::kMacos, "macos", "苹果电脑（macOS）", AgentFile::kMacos},
    {Platform::kLinuxX8664, "linux-x86_64", "Linux（x86_64，大多数电脑）", AgentFile::kLinuxX8664},
    {Platform::kLinuxArm64, "linux-arm64", "Linux（arm64，飞腾、鲲鹏等）", AgentFile::kLinuxArm64},
}};
const PlatformInfo& platformInfo(Platform platform);

// The platform that an os= value names; nothing for any other value.
std::optional<Platform> platformFromQuery(std::string_view value);
// The computer a browser runs on, from its User-Agent: a Mac (also an iPhone or iPad, whose
// person most likely has Macs), Linux on arm64 when the agent says aarch64 or arm64, and Linux on
// x86_64 for everything else.
Platform platformFromUserAgent(std::string_view userAgent);
// Whether the User-Agent is a phone's or a tablet's, which cannot run the agent.
bool isMobileUserAgent(std::string_view userAgent);

// The line that school staff paste into a terminal: it downloads the agent into the home folder,
// makes it executable and runs it. Plain ASCII without quotes, so that no input method or chat
// program changes it. `publicUrl` as normalizePublicUrl gives it.
std::string agentCommandLine(const std::string& publicUrl, AgentFile file);

}  // namespace netcheck
