// The how-to's one source made into the page and into 使用说明.txt (by the release's script): both
// carry every line of it, and the page only the chosen computer's.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "collector/downloads/guide.h"
#include "common/text/html_text.h"

namespace netcheck {
namespace {

// The page gets this address as publicUrl, and the script gets it with "/" appended after --url.
constexpr const char* kUrl = "https://netcheck.example:8443";

// Lets unique_ptr close the pipe with pclose on every return path instead of deleting it.
struct PipeClose {
  void operator()(FILE* pipe) const { pclose(pipe); }
};

// 使用说明.txt as scripts/release/render-guide.py prints it with `arguments`.
std::string renderedText(const std::string& arguments = "--with-windows") {
  // NETCHECK_PYTHON and NETCHECK_RENDER_GUIDE come from the test's build. `arguments` goes into a
  // shell command as written, so callers quote values with spaces, as the contact test does.
  const std::string command = std::string(NETCHECK_PYTHON) + " " + NETCHECK_RENDER_GUIDE +
                              " --url " + kUrl + "/ " + arguments;
  const std::unique_ptr<FILE, PipeClose> pipe(popen(command.c_str(), "r"));
  std::string out;
  char block[4096];
  // A failed popen leaves the pointer null, and the result is "", which the first test's ASSERT
  // reports.
  while (pipe && !feof(pipe.get())) {
    out.append(block, fread(block, 1, sizeof block, pipe.get()));
  }
  return out;
}

// Every agent is made available so each part's agent line and downloads render. The two files give
// the checksum table its rows.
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

void drop(Release& release, AgentFile file) {
  // The agents array is indexed by AgentFile's value.
  release.agents[static_cast<std::size_t>(file)].available = false;
}

std::string pageFor(const Release& release, std::optional<Platform> platform,
                    GetPageView view = {}) {
  // The given platform replaces any platform set in `view`.
  view.platform = platform;
  return renderGetPage(parseGuide(builtInGuide()), release, view);
}

bool hasLine(const std::string& text, const std::string& line) {
  // The "\n" prefix lets the first line match. Requiring '\n' after the line means a match is a
  // whole line, not part of a longer one.
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(Guide, PageAndTextCarryEveryLineOfTheSource) {
  const auto guide = parseGuide(builtInGuide());
  const std::string text = renderedText();
  ASSERT_FALSE(text.empty()) << "render-guide.py printed nothing";
  const Release release = fullRelease();
  const std::string macPage = pageFor(release, Platform::kMacos);
  const std::string linuxPage = pageFor(release, Platform::kLinux);
  const std::string windowsPage = pageFor(release, Platform::kWindows);
  using Kind = GuideLine::Kind;
  // A line written the same in two parts is on the pages (and in the text) of both.
  std::map<std::string, std::set<GuideScope>> scopesOf;
  for (const auto& line : guide) {
    // Collects every scope under which a text appears, because identical lines in two parts are
    // expected on both pages.
    scopesOf[line.text].insert(line.scope);
  }
  int steps = 0;
  for (const auto& line : guide) {
    // With no contact this yields the default contact, as the page does with an empty
    // view.contact.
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
      case Kind::kGet:
        asText = "    " + std::string(kUrl) + "/get/" + line.text;
        break;
      // Agent lines, checksums and blanks have no text of their own; the agent lines and checksums
      // are checked after the loop.
      default:
        continue;
    }
    steps += line.kind == Kind::kStep ? 1 : 0;
    // The text of a release with a Windows agent leaves out the part for one without.
    const bool inText = scopesOf[line.text] != std::set{GuideScope::kWindowsMissing};
    EXPECT_EQ(hasLine(text, asText), inText) << "in 使用说明.txt: " << asText;
    const std::string html =
        line.kind == Kind::kGet ? "<a href=\"/get/" + line.text + "\"" : escapeHtml(shown);
    // A line belongs on a page when some line with the same text is shared or sits in that
    // computer's part.
    const auto shares = [&](GuideScope scope) {
      const auto& in = scopesOf[line.text];
      return in.contains(GuideScope::kAll) || in.contains(scope);
    };
    EXPECT_EQ(has(macPage, html), shares(GuideScope::kMacos)) << "macOS page: " << shown;
    EXPECT_EQ(has(linuxPage, html), shares(GuideScope::kLinux)) << "Linux page: " << shown;
    EXPECT_EQ(has(windowsPage, html), shares(GuideScope::kWindows)) << "Windows page: " << shown;
  }
  // Catches a parse that stopped recognising numbered steps.
  EXPECT_GE(steps, 20);
  // Each computer's line: on its page, and all of them in the text.
  for (const auto& info : kPlatforms) {
    const std::string line = agentCommandLine(kUrl, info.agent);
    EXPECT_TRUE(hasLine(text, "    " + line)) << line;
    // Each computer's page must carry its own agent command inside the copyable code with the
    // agent-line id.
    EXPECT_TRUE(has(pageFor(release, info.platform),
                    "<code id=\"agent-line\">" + escapeHtml(line) + "</code>"))
        << info.query;
  }
  // The row of the second file, hash included, must be in the checksum table.
  EXPECT_TRUE(has(macPage, "<td>使用说明.txt</td><td><code>" + std::string(64, 'b')));
}

TEST(Guide, AWindowsVisitorIsNeverShownAnotherComputersLine) {
  Release release = fullRelease();
  drop(release, AgentFile::kWindowsX8664);
  const std::string page = pageFor(release, Platform::kWindows);
  EXPECT_FALSE(has(page, "id=\"agent-line\""));
  // No other computer's command or download link may reach the Windows part.
  EXPECT_FALSE(has(page, "curl -fsSLo ~/"));
  EXPECT_FALSE(has(page, "/get/linux"));
  EXPECT_TRUE(
      has(page, "Windows 版的检测工具还没有提供。请在学校的苹果电脑或统信 UOS、银河麒麟电脑"));
  // The release's how-to says the same when it holds no Windows agent.
  const std::string text = renderedText("");
  EXPECT_TRUE(has(text, "Windows 版的检测工具还没有提供"));
  EXPECT_FALSE(has(text, "windows-x86_64.exe"));

  GetPageView old;
  old.oldWindows = true;
  // An old Windows gets its notice even when the release has the Windows agent.
  EXPECT_TRUE(has(pageFor(fullRelease(), Platform::kWindows, old), "Windows 7 或 Windows 8"));
}

TEST(Guide, NoticesComeBeforeAnyStep) {
  const Release release = fullRelease();
  GetPageView wechat;
  wechat.inApp = InAppBrowser::kWeChat;
  const std::string inApp = pageFor(release, Platform::kWindows, wechat);
  ASSERT_TRUE(has(inApp, "您是在微信里打开的本页"));
  // The in-app notice must come before the first step.
  EXPECT_LT(inApp.find("在浏览器打开"), inApp.find("class=\"step\""));

  GetPageView phone;
  phone.mobile = true;
  // A phone with no platform gets the introduction and the computer links, but no steps.
  const std::string mobile = pageFor(release, std::nullopt, phone);
  EXPECT_TRUE(has(mobile, "手机和平板电脑上不能用"));
  EXPECT_FALSE(has(mobile, "id=\"agent-line\""));
  EXPECT_FALSE(has(mobile, "class=\"step\""));
  EXPECT_TRUE(has(mobile, "<a href=\"/get?os=windows\">"));

  const std::string unknown = pageFor(release, std::nullopt);
  EXPECT_TRUE(has(unknown, "请在上面选择要检查的电脑是哪一种"));
  EXPECT_FALSE(has(unknown, "id=\"agent-line\""));

  // A Mac's page, chosen by its User-Agent, holds the tablet notice for the script to show.
  GetPageView byAgent;
  byAgent.byUserAgent = true;
  EXPECT_TRUE(has(pageFor(release, Platform::kMacos, byAgent), "id=\"device-notice\" hidden"));
  // Without byUserAgent the Mac page has no hidden tablet notice at all.
  EXPECT_FALSE(has(pageFor(release, Platform::kMacos), "id=\"device-notice\""));
}

TEST(Guide, TheContactIsNamedAndEscaped) {
  Release release = fullRelease();
  // The macOS agent is dropped so the unavailable note, which names the contact, appears too.
  drop(release, AgentFile::kMacos);
  GetPageView view;
  view.contact = "王老师 <0571> & \"网管\"";
  const std::string page = pageFor(release, Platform::kMacos, view);
  const std::string escaped = "王老师 &lt;0571&gt; &amp; &quot;网管&quot;";
  EXPECT_TRUE(has(page, "遇到问题时请联系：" + escaped));
  EXPECT_TRUE(has(page, "请把整个窗口截图发给" + escaped));
  EXPECT_TRUE(has(page, "暂未提供，请联系" + escaped));
  // The raw contact never appears, and neither does the default contact.
  EXPECT_FALSE(has(page, "<0571>"));
  EXPECT_FALSE(has(page, "联系区里的网络管理员"));
  EXPECT_FALSE(has(page, "发给区里的网络管理员"));
  EXPECT_TRUE(has(pageFor(fullRelease(), Platform::kMacos), "截图发给区里的网络管理员"));
  // The script receives the contact quoted for the shell and writes it unescaped.
  EXPECT_TRUE(has(renderedText("--contact '王老师 <0571>'"), "截图发给王老师 <0571>。"));
}

}  // namespace
}  // namespace netcheck
