#include "collector/downloads/guide.h"

#include "collector/downloads/static_assets.h"
#include "common/text/html_text.h"

namespace netcheck {
namespace {

bool isStep(std::string_view line) {
  const auto dot = line.find(". ");
  return dot != std::string_view::npos && dot > 0 && dot <= 3 &&
         line.substr(0, dot).find_first_not_of("0123456789") == std::string_view::npos;
}

GuideScope scopeOf(Platform platform) {
  return platform == Platform::kMacos ? GuideScope::kMacos : GuideScope::kLinux;
}

// A line to copy: the text and a button that the page's script shows and wires up.
std::string copyable(const std::string& text, std::string_view id) {
  return "<div class=\"copyable\"><code" +
         (id.empty() ? std::string() : " id=\"" + std::string(id) + "\"") + ">" + escapeHtml(text) +
         "</code><button type=\"button\" class=\"copy\" hidden>复制</button></div>";
}

std::string unavailable(std::string_view what) {
  return "<p class=\"unavailable\">" + std::string(what) + "暂未提供，请联系区里的网络管理员。</p>";
}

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

std::string platformLinks(Platform current) {
  std::string out = "<nav class=\"platforms\">电脑类型：";
  for (const auto& info : kPlatforms) {
    out += "<a href=\"/get?os=" + std::string(info.query) + "\"" +
           (info.platform == current ? " class=\"current\" aria-current=\"page\"" : "") + ">" +
           std::string(info.label) + "</a>";
  }
  return out + "</nav>";
}

}  // namespace

std::vector<GuideLine> parseGuide(std::string_view source) {
  std::vector<GuideLine> out;
  GuideScope scope = GuideScope::kAll;
  std::size_t pos = 0;
  while (pos < source.size()) {
    const auto end = std::min(source.find('\n', pos), source.size());
    std::string_view line = source.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    using Kind = GuideLine::Kind;
    if (line.starts_with('%')) {
      continue;
    }
    if (line == "@all" || line == "@macos" || line == "@linux") {
      scope = line == "@all"     ? GuideScope::kAll
              : line == "@macos" ? GuideScope::kMacos
                                 : GuideScope::kLinux;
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
    } else if (line == "!zip") {
      add(Kind::kZip, {});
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

std::string expandGuideText(std::string_view text, const std::string& publicUrl) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text.substr(pos).starts_with("{url}")) {
      out += publicUrl;
      pos += 5;
    } else if (text.substr(pos).starts_with("{get}")) {
      out += publicUrl + "/get";
      pos += 5;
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
                          Platform platform, bool mobile) {
  const PlatformInfo& chosen = platformInfo(platform);
  std::string title = "网络自检工具";
  for (const auto& line : guide) {
    if (line.kind == GuideLine::Kind::kTitle) {
      title = expandGuideText(line.text, release.publicUrl);
      break;
    }
  }
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
      escapeHtml(title) +
      "</title><link rel=\"stylesheet\" href=\"/static/get.css\">"
      "<script src=\"/static/get.js\" defer></script></head><body><main>";
  const auto text = [&](const std::string& raw) {
    return escapeHtml(expandGuideText(raw, release.publicUrl));
  };
  bool titled = false;
  for (const auto& line : guide) {
    if (line.scope != GuideScope::kAll && line.scope != scopeOf(platform)) {
      continue;
    }
    using Kind = GuideLine::Kind;
    switch (line.kind) {
      case Kind::kTitle:
        out += "<h1>" + text(line.text) + "</h1>";
        if (!titled) {
          titled = true;
          out += platformLinks(platform);
          if (mobile) {
            out +=
                "<p class=\"notice\">这个工具要在被检查的电脑上运行：请在学校的电脑上打开本页"
                "（把这个网址发到电脑上）。</p>";
          }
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
        out += copyable(expandGuideText(line.text, release.publicUrl), {});
        break;
      case Kind::kAgentLine:
        if (release.agent(chosen.agent).available) {
          out += copyable(agentCommandLine(release.publicUrl, chosen.agent), "agent-line");
        } else {
          out += unavailable(std::string(chosen.label) + " 版的检测工具");
        }
        break;
      case Kind::kZip:
        if (release.agent(AgentFile::kMacosZip).available) {
          out += "<p class=\"download\"><a href=\"/get/macos.zip\" id=\"zip-link\" download>" +
                 escapeHtml(release.publicUrl) + "/get/macos.zip</a></p>";
        } else {
          out += unavailable("苹果电脑的压缩包");
        }
        break;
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
  if (!release.version.empty()) {
    out += "<footer>版本 " + escapeHtml(release.version) + "</footer>";
  }
  return out + "</main></body></html>\n";
}

}  // namespace netcheck
