#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace netcheck {

// The files that /get hands out. Each route name maps to one fixed file name of the release
// folder; nothing a client sends ever becomes part of a path.
enum class AgentFile : std::size_t {
  kMacos,
  kMacosZip,
  kLinuxX8664,
  kLinuxArm64,
  kLinuxScript,  // asks the machine for its chip, then fetches and runs that chip's agent
  kWindowsX8664,
};

struct AgentFileInfo {
  AgentFile file;
  std::string_view route;     // under /get/
  std::string_view fileName;  // in the release folder and in Content-Disposition
  std::string_view contentType;
};
inline constexpr std::array<AgentFileInfo, 6> kAgentFiles = {{
    {AgentFile::kMacos, "macos", "netcheck-agent-macos", "application/octet-stream"},
    {AgentFile::kMacosZip, "macos.zip", "netcheck-agent-macos.zip", "application/zip"},
    {AgentFile::kLinuxX8664, "linux-x86_64", "netcheck-agent-linux-x86_64",
     "application/octet-stream"},
    {AgentFile::kLinuxArm64, "linux-arm64", "netcheck-agent-linux-arm64",
     "application/octet-stream"},
    {AgentFile::kLinuxScript, "linux.sh", "netcheck-linux.sh", "application/octet-stream"},
    {AgentFile::kWindowsX8664, "windows-x86_64.exe", "netcheck-agent-windows-x86_64.exe",
     "application/octet-stream"},
}};
inline const AgentFileInfo& agentFileInfo(AgentFile file) {
  return kAgentFiles[static_cast<std::size_t>(file)];
}

// The computers the page has instructions for, with their value of /get?os=.
enum class Platform { kMacos, kLinux, kWindows };
struct PlatformInfo {
  Platform platform;
  std::string_view query;  // the value of os=
  std::string_view label;  // as the page names it
  AgentFile agent;         // the file its one line downloads
};
inline constexpr std::array<PlatformInfo, 3> kPlatforms = {{
    {Platform::kWindows, "windows", "Windows（10、11）", AgentFile::kWindowsX8664},
    {Platform::kMacos, "macos", "苹果电脑（macOS）", AgentFile::kMacos},
    {Platform::kLinux, "linux", "Linux（统信 UOS、银河麒麟）", AgentFile::kLinuxScript},
}};
const PlatformInfo& platformInfo(Platform platform);

// The platform that an os= value names (the former per-chip values name Linux); nothing for any
// other value.
std::optional<Platform> platformFromQuery(std::string_view value);

// The chat programs whose built-in browsers do not save downloads.
enum class InAppBrowser { kNone, kWeChat, kWeCom, kDingTalk, kQq };

// What a User-Agent says about the visitor's device.
struct Visitor {
  // The computer to show first; nothing when the User-Agent names none the page knows (a phone,
  // a tablet, a program): the page then asks the visitor to choose instead of guessing.
  std::optional<Platform> platform;
  bool mobile = false;      // a phone or a tablet, which cannot run the agent
  bool oldWindows = false;  // Windows 7 or 8, which the agent does not support
  InAppBrowser inApp = InAppBrowser::kNone;
};
// Never takes a browser's word for the chip: Chromium on arm64 Linux says x86_64, so Linux is one
// platform whose line asks the machine itself. An iPad asks for the desktop page with a Mac's
// User-Agent; the page's script tells it apart by its touch screen.
Visitor visitorFromUserAgent(std::string_view userAgent);

// The in-app browser's name as the page names it ("微信"); empty for kNone.
std::string_view inAppBrowserName(InAppBrowser app);

// The one line that school staff paste: on a Mac into Terminal, on Linux into a terminal (bash
// or sh), on Windows into the Run dialog (Win+R), which has no shell, so the line names cmd
// itself. Each line replaces an earlier download with a new file instead of writing into it, and
// runs the agent with the terminal as its input. Plain ASCII, so that no input method changes
// it. `publicUrl` as normalizePublicUrl gives it; `file` one of the platforms' agents.
std::string agentCommandLine(const std::string& publicUrl, AgentFile file);

}  // namespace netcheck
