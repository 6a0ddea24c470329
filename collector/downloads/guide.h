#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/downloads/agents.h"
#include "collector/downloads/release.h"

namespace netcheck {

// The how-to for school staff, from one source text (guide.txt, compiled in) from which
// scripts/release/render-guide.py also makes the release's 使用说明.txt. Its markup is described
// at the top of guide.txt; this reader and the script's must agree.
enum class GuideScope { kAll, kMacos, kLinux, kWindows, kWindowsMissing };

struct GuideLine {
  enum class Kind {
    kTitle,      // = text
    kHeading,    // == text
    kStep,       // 1. text (the number kept in `text`)
    kPoint,      // - text (without the marker)
    kCommand,    // $ command (without the marker)
    kAgentLine,  // !line
    kGet,        // !get ROUTE (the route in `text`)
    kChecksums,  // !sha256
    kText,       // a paragraph line
    kBlank,
  };
  Kind kind;
  GuideScope scope;
  std::string text;  // {url}, {get} and {contact} not yet replaced
};

// Comments and scope lines are consumed; every other line becomes one GuideLine.
std::vector<GuideLine> parseGuide(std::string_view source);

// Whom school staff are told to ask when the collector names nobody.
inline constexpr std::string_view kDefaultContact = "区里的网络管理员";

// {url}, {get} and {contact} replaced by the public address, its download page and `contact`
// (kDefaultContact when empty).
std::string expandGuideText(std::string_view text, const std::string& publicUrl,
                            std::string_view contact = {});

// The guide compiled into the collector.
std::string_view builtInGuide();

// What one visitor of /get is shown.
struct GetPageView {
  std::optional<Platform> platform;  // nothing: the visitor is asked to choose
  bool byUserAgent = false;          // chosen from the User-Agent, not by ?os=
  bool mobile = false;
  bool oldWindows = false;
  InAppBrowser inApp = InAppBrowser::kNone;
  std::string contact;  // empty: kDefaultContact
};

// The /get page: notices first (a chat program's browser, a phone or tablet, an unsupported
// Windows), then the chosen computer's steps and the shared ones, its one line with a copy button
// (or a note that its agent is not available), links to the other computers' pages, and the
// checksums of the release's files. Without a computer, only the introduction and the choice.
std::string renderGetPage(const std::vector<GuideLine>& guide, const Release& release,
                          const GetPageView& view);

}  // namespace netcheck
