/*
 * Turns the compiled-in how-to text into the /get download page. parseGuide reads the source line
 * by line into GuideLine records, and each record takes the scope set by the latest scope line.
 * expandGuideText fills in the address and contact placeholders. renderGetPage walks the records
 * once and keeps the lines whose scope fits the visitor's computer and the release's agents. Right
 * after the first title it shows, it inserts the computer links and the notices and opens the
 * steps block. Guide text is expanded first and escaped after, so a contact holding '<' or '&'
 * reaches the HTML escaped.
 */
#include "collector/downloads/guide.h"

#include "collector/downloads/static_assets.h"
#include "common/text/html_text.h"

namespace netcheck {
namespace {

// A step starts with one to three digits and then ". ". In "12. Open" the dot is at 2 with only
// digits before it, so it is a step. "Note. x" fails the digit test, and ". x" fails dot > 0.
bool isStep(std::string_view line) {
  const auto dot = line.find(". ");
  return dot != std::string_view::npos && dot > 0 && dot <= 3 &&
         line.substr(0, dot).find_first_not_of("0123456789") == std::string_view::npos;
}

// Only an exact marker counts; "@linux " with a trailing space yields nothing, and parseGuide then
// keeps it as content.
std::optional<GuideScope> scopeLine(std::string_view line) {
  if (line == "@all") {
    return GuideScope::kAll;
  }
  if (line == "@macos") {
    return GuideScope::kMacos;
  }
  if (line == "@linux") {
    return GuideScope::kLinux;
  }
  if (line == "@windows") {
    return GuideScope::kWindows;
  }
  if (line == "@windows-missing") {
    return GuideScope::kWindowsMissing;
  }
  return std::nullopt;
}

// Whether a line of `scope` belongs on the page of `platform`.
bool shownFor(GuideScope scope, Platform platform, const Release& release) {
  // kWindows and kWindowsMissing split Windows pages on whether the x86-64 Windows agent is
  // available, so a Windows page shows one of the two parts and never both.
  switch (scope) {
    case GuideScope::kAll:
      return true;
    case GuideScope::kMacos:
      return platform == Platform::kMacos;
    case GuideScope::kLinux:
      return platform == Platform::kLinux;
    case GuideScope::kWindows:
      return platform == Platform::kWindows && release.agent(AgentFile::kWindowsX8664).available;
    case GuideScope::kWindowsMissing:
      return platform == Platform::kWindows && !release.agent(AgentFile::kWindowsX8664).available;
  }
  // Reached only for a value outside the enumerators, and such a line stays hidden.
  return false;
}

// A line to copy: the text and a button that the page's script shows and wires up.
std::string copyable(const std::string& text, std::string_view id) {
  // The id is written only when non-empty; the agent line passes "agent-line". The text is escaped
  // here, so callers pass it unescaped.
  return "<div class=\"copyable\"><code" +
         (id.empty() ? std::string() : " id=\"" + std::string(id) + "\"") + ">" + escapeHtml(text) +
         "</code><button type=\"button\" class=\"copy\" hidden>复制</button></div>";
}

// Text and attributes go in as given, so callers escape any outside part first, as notices does
// for the app name and the contact.
std::string notice(std::string_view text, std::string_view attributes = {}) {
  return "<p class=\"notice\"" + std::string(attributes) + ">" + std::string(text) + "</p>";
}

// One row per release file, in release order. The name is escaped, while the hash and size are
// written as they are.
std::string checksumTable(const Release& release) {
  std::string out =
      "<table class=\"checksums\"><thead><tr><th>文件</th><th>SHA-256</th><th>大小（字节）</th>"
      "</tr></thead><tbody>";
  for (const auto& file : release.files) {
    out += "<tr><td>" + escapeHtml(file.name) + "</td><td><code>" + file.sha256 +
           "</code></td><td>" + std::to_string(file.size) + "</td></tr>";
  }
  return out + "</tbody></table>";
}

// One link per kPlatforms entry to /get?os=<query>. The entry equal to `current` is marked
// current; with no platform, none is.
std::string platformLinks(const std::optional<Platform>& current) {
  std::string out = "<nav class=\"platforms\">电脑类型：";
  for (const auto& info : kPlatforms) {
    out += "<a href=\"/get?os=" + std::string(info.query) + "\"" +
           (info.platform == current ? " class=\"current\" aria-current=\"page\"" : "") + ">" +
           std::string(info.label) + "</a>";
  }
  return out + "</nav>";
}

constexpr std::string_view kNotOnAComputer =
    "这个工具要在学校的电脑（Windows、苹果电脑或 Linux）上运行，手机和平板电脑上不能用：请把本页"
    "的网址发到要检查的电脑上，用电脑的浏览器打开。";

// The notices a visitor needs before any step.
std::string notices(const GetPageView& view, const std::string& contact) {
  // The notices come in a fixed order: in-app browser, then at most one of device or choose, then
  // old Windows.
  std::string out;
  if (view.inApp != InAppBrowser::kNone) {
    const std::string app = escapeHtml(std::string(inAppBrowserName(view.inApp)));
    out += notice("您是在" + app + "里打开的本页。" + app +
                      "自带的浏览器不能下载文件，还可能改动要复制的命令：请点右上角的“···”"
                      "（电脑上是窗口右上角的按钮），选“在浏览器打开”（或“在默认浏览器中打开”），"
                      "再按那里的说明操作。",
                  " id=\"in-app-notice\"");
  }
  // A phone wins even when a platform was chosen, so its visitor never also gets the choose
  // notice.
  if (view.mobile) {
    out += notice(kNotOnAComputer, " id=\"device-notice\"");
  } else if (view.platform == Platform::kMacos && view.byUserAgent) {
    // An iPad asks for this page as a Mac; the script shows this when the screen is a touch one.
    out += notice(kNotOnAComputer, " id=\"device-notice\" hidden");
  } else if (!view.platform) {
    // Reached only with no platform and not on a phone.
    out += notice("请在上面选择要检查的电脑是哪一种。", " id=\"choose-notice\"");
  }
  if (view.oldWindows) {
    out += notice(
        "这台电脑是 Windows 7 或 Windows 8，检测工具不能在上面运行。请换一台 Windows 10、"
        "11，苹果电脑或统信 UOS、银河麒麟电脑打开本页。如有疑问请联系" +
        escapeHtml(contact) + "。");
  }
  return out;
}

}  // namespace

std::vector<GuideLine> parseGuide(std::string_view source) {
  std::vector<GuideLine> out;
  GuideScope scope = GuideScope::kAll;
  std::size_t pos = 0;
  // Splits on '\n'. A last line without a newline is still read, and a trailing newline adds no
  // blank line because pos then equals the size.
  while (pos < source.size()) {
    const auto end = std::min(source.find('\n', pos), source.size());
    std::string_view line = source.substr(pos, end - pos);
    pos = end + 1;
    // Dropping '\r' lets CRLF sources match the markers and scope lines exactly.
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    using Kind = GuideLine::Kind;
    // '%' lines are comments and, like scope lines, add no GuideLine.
    if (line.starts_with('%')) {
      continue;
    }
    // A scope holds for every following line until the next scope line; lines before any scope
    // line are kAll.
    if (const auto next = scopeLine(line)) {
      scope = *next;
      continue;
    }
    const auto add = [&](Kind kind, std::string_view text) {
      out.push_back({kind, scope, std::string(text)});
    };
    if (line.empty()) {
      add(Kind::kBlank, {});
    } else if (line.starts_with("== ")) {
      add(Kind::kHeading, line.substr(3));
    } else if (line.starts_with("= ")) {
      add(Kind::kTitle, line.substr(2));
    } else if (line.starts_with("- ")) {
      add(Kind::kPoint, line.substr(2));
    } else if (line.starts_with("$ ")) {
      add(Kind::kCommand, line.substr(2));
    } else if (line == "!line") {
      add(Kind::kAgentLine, {});
    } else if (line.starts_with("!get ")) {
      add(Kind::kGet, line.substr(5));
    } else if (line == "!sha256") {
      add(Kind::kChecksums, {});
    } else if (isStep(line)) {
      add(Kind::kStep, line);
    } else {
      add(Kind::kText, line);
    }
  }
  return out;
}

std::string expandGuideText(std::string_view text, const std::string& publicUrl,
                            std::string_view contact) {
  // An empty contact falls back to the default, so {contact} never expands to nothing.
  if (contact.empty()) {
    contact = kDefaultContact;
  }
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view rest = text.substr(pos);
    if (rest.starts_with("{url}")) {
      out += publicUrl;
      pos += 5;
    } else if (rest.starts_with("{get}")) {
      out += publicUrl + "/get";
      pos += 5;
    } else if (rest.starts_with("{contact}")) {
      out += contact;
      pos += 9;
    } else {
      out += text[pos++];
    }
  }
  return out;
}

std::string_view builtInGuide() {
  return kGuideSource;
}

std::string renderGetPage(const std::vector<GuideLine>& guide, const Release& release,
                          const GetPageView& view) {
  const std::string contact =
      view.contact.empty() ? std::string(kDefaultContact) : std::string(view.contact);
  const auto expand = [&](const std::string& raw) {
    return expandGuideText(raw, release.publicUrl, contact);
  };
  // Kept when the guide has no title; otherwise the first title, whatever its scope, names the
  // browser tab.
  std::string title = "网络自检工具";
  for (const auto& line : guide) {
    if (line.kind == GuideLine::Kind::kTitle) {
      title = expand(line.text);
      break;
    }
  }
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
      escapeHtml(title) +
      "</title><link rel=\"stylesheet\" href=\"/static/get.css\">"
      "<script src=\"/static/get.js\" defer></script></head><body><main>";
  const auto text = [&](const std::string& raw) { return escapeHtml(expand(raw)); };
  const auto unavailable = [&](std::string_view what) {
    return "<p class=\"unavailable\">" + std::string(what) + "暂未提供，请联系" +
           escapeHtml(contact) + "。</p>";
  };
  bool titled = false;
  bool introduction = true;  // the shared lines before the first computer's part
  // A computer without an agent gets the introduction and its own part's words, not the shared
  // steps about downloads and reports.
  const bool nothingToRun =
      view.platform == Platform::kWindows && !release.agent(AgentFile::kWindowsX8664).available;
  for (const auto& line : guide) {
    // Once a scoped line is seen, introduction stays false for the rest of the guide.
    if (line.scope != GuideScope::kAll) {
      introduction = false;
    }
    // Take a Windows page of a release without the Windows agent. kWindows lines fail shownFor and
    // kWindowsMissing lines pass. kAll lines pass only while introduction is still true.
    const bool shown = view.platform && shownFor(line.scope, *view.platform, release) &&
                       !(nothingToRun && line.scope == GuideScope::kAll && !introduction);
    // Without a platform, shown is false everywhere, so only the introduction lines are printed.
    if (!shown && !(introduction && !view.platform)) {
      continue;
    }
    using Kind = GuideLine::Kind;
    switch (line.kind) {
      case Kind::kTitle:
        out += "<h1>" + text(line.text) + "</h1>";
        // Only the first title printed opens the steps block, so the links and notices appear
        // once, before any step.
        if (!titled) {
          titled = true;
          // The steps in one block, which the page's script hides on a tablet.
          out += platformLinks(view.platform) + notices(view, contact) + "<div id=\"steps\">";
        }
        break;
      case Kind::kHeading:
        out += "<h2>" + text(line.text) + "</h2>";
        break;
      case Kind::kStep:
        out += "<p class=\"step\">" + text(line.text) + "</p>";
        break;
      case Kind::kPoint:
        out += "<p class=\"point\">" + text(line.text) + "</p>";
        break;
      case Kind::kCommand:
        out += copyable(expand(line.text), {});
        break;
      case Kind::kAgentLine: {
        // Without a platform the macOS entry is used; that happens only if !line sits in the
        // introduction.
        const PlatformInfo& chosen = platformInfo(view.platform.value_or(Platform::kMacos));
        if (release.agent(chosen.agent).available) {
          out += copyable(agentCommandLine(release.publicUrl, chosen.agent), "agent-line");
        } else {
          out += unavailable(std::string(chosen.label) + " 版的检测工具");
        }
        break;
      }
      case Kind::kGet: {
        // Each kAgentFiles entry whose route matches and whose agent is available adds a link; if
        // none does, the unavailable note is written instead.
        bool listed = false;
        for (const auto& file : kAgentFiles) {
          if (file.route == line.text && release.agent(file.file).available) {
            listed = true;
            out += "<p class=\"download\"><a href=\"/get/" + escapeHtml(line.text) +
                   "\" download>" + escapeHtml(release.publicUrl + "/get/" + line.text) +
                   "</a></p>";
          }
        }
        if (!listed) {
          out += unavailable("文件 " + escapeHtml(line.text) + " ");
        }
        break;
      }
      case Kind::kChecksums:
        out += checksumTable(release);
        break;
      case Kind::kText:
        out += "<p>" + text(line.text) + "</p>";
        break;
      case Kind::kBlank:
        break;
    }
  }
  // Closes the steps block only if a title opened it.
  if (titled) {
    out += "</div>";
  }
  // The footer is written only when the release names a version.
  if (!release.version.empty()) {
    out += "<footer>版本 " + escapeHtml(release.version) + "</footer>";
  }
  return out + "</main></body></html>\n";
}

}  // namespace netcheck
