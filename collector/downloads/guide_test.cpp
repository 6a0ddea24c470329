// The how-to's one source made into the page and into 使用说明.txt (by the release's script): both
// carry every line of it, and the page only the chosen computer's.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "collector/downloads/guide.h"
#include "common/text/html_text.h"

namespace netcheck {
namespace {

constexpr const char* kUrl = "https://netcheck.example:8443";

struct PipeClose {
  void operator()(FILE* pipe) const { pclose(pipe); }
};

// 使用说明.txt as scripts/release/render-guide.py prints it.
std::string renderedText() {
  const std::string command =
      std::string(NETCHECK_PYTHON) + " " + NETCHECK_RENDER_GUIDE + " --url " + kUrl + "/";
  const std::unique_ptr<FILE, PipeClose> pipe(popen(command.c_str(), "r"));
  std::string out;
  char block[4096];
  while (pipe && !feof(pipe.get())) {
    out.append(block, fread(block, 1, sizeof block, pipe.get()));
  }
  return out;
}

Release fullRelease() {
  Release release;
  release.publicUrl = kUrl;
  release.version = "0.1.0";
  for (auto& agent : release.agents) {
    agent.available = true;
  }
  release.files = {{"netcheck-agent-macos", std::string(64, 'a'), 10},
                   {"使用说明.txt", std::string(64, 'b'), 20}};
  return release;
}

bool hasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(Guide, PageAndTextCarryEveryLineOfTheSource) {
  const auto guide = parseGuide(builtInGuide());
  const std::string text = renderedText();
  ASSERT_FALSE(text.empty()) << "render-guide.py printed nothing";
  const Release release = fullRelease();
  const std::string macPage = renderGetPage(guide, release, Platform::kMacos, false);
  const std::string linuxPage = renderGetPage(guide, release, Platform::kLinuxX8664, false);
  using Kind = GuideLine::Kind;
  int steps = 0;
  for (const auto& line : guide) {
    const std::string shown = expandGuideText(line.text, kUrl);
    std::string asText;
    switch (line.kind) {
      case Kind::kTitle:
      case Kind::kHeading:
      case Kind::kStep:
      case Kind::kText:
        asText = shown;
        break;
      case Kind::kPoint:
        asText = "- " + shown;
        break;
      case Kind::kCommand:
        asText = "    " + shown;
        break;
      default:
        continue;
    }
    steps += line.kind == Kind::kStep ? 1 : 0;
    EXPECT_TRUE(hasLine(text, asText)) << "not in 使用说明.txt: " << asText;
    const bool onMac = line.scope != GuideScope::kLinux;
    const bool onLinux = line.scope != GuideScope::kMacos;
    const std::string html = escapeHtml(shown);
    EXPECT_EQ(macPage.find(html) != std::string::npos, onMac) << "macOS page: " << shown;
    EXPECT_EQ(linuxPage.find(html) != std::string::npos, onLinux) << "Linux page: " << shown;
  }
  EXPECT_GE(steps, 10);
  // Each computer's line: on its page, and all of them in the text.
  for (const auto& info : kPlatforms) {
    const std::string line = agentCommandLine(kUrl, info.agent);
    EXPECT_TRUE(hasLine(text, "    " + line)) << line;
    const std::string page = renderGetPage(guide, release, info.platform, false);
    EXPECT_NE(page.find("<code id=\"agent-line\">" + escapeHtml(line) + "</code>"),
              std::string::npos)
        << info.query;
  }
  EXPECT_TRUE(hasLine(text, "    " + std::string(kUrl) + "/get/macos.zip"));
  EXPECT_NE(macPage.find("<a href=\"/get/macos.zip\""), std::string::npos);
  EXPECT_NE(macPage.find("<td>使用说明.txt</td><td><code>" + std::string(64, 'b')),
            std::string::npos);
}

TEST(Guide, AnAgentMissingFromTheReleaseIsSaidNotAvailable) {
  const auto guide = parseGuide(builtInGuide());
  Release release = fullRelease();
  release.agents[static_cast<std::size_t>(AgentFile::kLinuxArm64)].available = false;
  release.agents[static_cast<std::size_t>(AgentFile::kMacosZip)].available = false;
  const std::string arm = renderGetPage(guide, release, Platform::kLinuxArm64, false);
  EXPECT_EQ(arm.find("/get/linux-arm64"), std::string::npos);
  EXPECT_EQ(arm.find("id=\"agent-line\""), std::string::npos);
  EXPECT_NE(arm.find("<p class=\"unavailable\">Linux（arm64，飞腾、鲲鹏等） 版的检测工具暂未提供"),
            std::string::npos);
  const std::string mac = renderGetPage(guide, release, Platform::kMacos, true);
  EXPECT_EQ(mac.find("/get/macos.zip"), std::string::npos);
  EXPECT_NE(mac.find("苹果电脑的压缩包暂未提供"), std::string::npos);
  EXPECT_NE(mac.find("id=\"agent-line\""), std::string::npos);
  EXPECT_NE(mac.find("请在学校的电脑上打开本页"), std::string::npos);  // opened on a phone
}

}  // namespace
}  // namespace netcheck
