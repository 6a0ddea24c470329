#include "collector/downloads/agents.h"

namespace netcheck {
namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

InAppBrowser inAppOf(std::string_view userAgent) {
  // 企业微信 also says MicroMessenger.
  if (contains(userAgent, "wxwork/")) {
    return InAppBrowser::kWeCom;
  }
  if (contains(userAgent, "MicroMessenger/")) {
    return InAppBrowser::kWeChat;
  }
  if (contains(userAgent, "DingTalk/")) {
    return InAppBrowser::kDingTalk;
  }
  // QQ's own browser on a phone says " QQ/" too; the separate QQ Browser says only MQQBrowser.
  if (contains(userAgent, " QQ/")) {
    return InAppBrowser::kQq;
  }
  return InAppBrowser::kNone;
}

}  // namespace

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
  // Links handed out before the Linux line asked the machine for its chip.
  if (value == "linux-x86_64" || value == "linux-arm64") {
    return Platform::kLinux;
  }
  return std::nullopt;
}

Visitor visitorFromUserAgent(std::string_view userAgent) {
  Visitor out;
  out.inApp = inAppOf(userAgent);
  for (std::string_view part : {"iPhone", "iPad", "iPod", "Android", "Mobile", "HarmonyOS"}) {
    out.mobile = out.mobile || contains(userAgent, part);
  }
  if (out.mobile) {
    return out;
  }
  if (contains(userAgent, "Windows NT")) {
    out.platform = Platform::kWindows;
    // Windows 7, 8 and 8.1 are NT 6.1 to 6.3; Windows 10 and 11 both say 10.0.
    out.oldWindows = contains(userAgent, "Windows NT 6.") || contains(userAgent, "Windows NT 5.");
  } else if (contains(userAgent, "Macintosh") || contains(userAgent, "Mac OS X")) {
    out.platform = Platform::kMacos;
  } else if (contains(userAgent, "Linux") || contains(userAgent, "X11")) {
    out.platform = Platform::kLinux;
  }
  return out;
}

std::string_view inAppBrowserName(InAppBrowser app) {
  switch (app) {
    case InAppBrowser::kWeChat:
      return "微信";
    case InAppBrowser::kWeCom:
      return "企业微信";
    case InAppBrowser::kDingTalk:
      return "钉钉";
    case InAppBrowser::kQq:
      return "QQ";
    case InAppBrowser::kNone:
      break;
  }
  return {};
}

std::string agentCommandLine(const std::string& publicUrl, AgentFile file) {
  const std::string url = publicUrl + "/get/" + std::string(agentFileInfo(file).route);
  switch (file) {
    case AgentFile::kLinuxScript:
      // curl where it is installed, wget otherwise; the script it fetches chooses the chip.
      return "if command -v curl >/dev/null; then curl -fsSLo ~/netcheck-linux.sh " + url +
             "; else wget -nv -O ~/netcheck-linux.sh " + url + "; fi && sh ~/netcheck-linux.sh";
    case AgentFile::kWindowsX8664:
      // curl.exe ships with Windows 10 1803 and later; a file it writes carries no mark of the
      // web. /k keeps the window, and with it the report, open.
      return "cmd /k \"curl.exe -fsSLo %TEMP%\\netcheck-agent.exe " + url +
             " && %TEMP%\\netcheck-agent.exe\"";
    default:
      // macOS kills a program whose signed file was rewritten in place: the old file goes first.
      return "rm -f ~/netcheck-agent; curl -fsSLo ~/netcheck-agent " + url +
             " && chmod +x ~/netcheck-agent && ~/netcheck-agent";
  }
}

}  // namespace netcheck
