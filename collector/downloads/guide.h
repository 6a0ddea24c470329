#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collector/downloads/agents.h"
#include "collector/downloads/release.h"

namespace netcheck {

// The how-to for school staff, from one source text (guide.txt, compiled in) from which
// scripts/release/render-guide.py also makes the release's 使用说明.txt. Its markup is described
// at the top of guide.txt; this reader and the script's must agree.
enum class GuideScope { kAll, kMacos, kLinux };

struct GuideLine {
  enum class Kind {
    kTitle,      // = text
    kHeading,    // == text
    kStep,       // 1. text (the number kept in `text`)
    kPoint,      // - text (without the marker)
    kCommand,    // $ command (without the marker)
    kAgentLine,  // !line
    kZip,        // !zip
    kChecksums,  // !sha256
    kText,       // a paragraph line
    kBlank,
  };
  Kind kind;
  GuideScope scope;
  std::string text;  // {url} and {get} not yet replaced
};

// Comments and scope lines are consumed; every other line becomes one GuideLine.
std::vector<GuideLine> parseGuide(std::string_view source);

// {url} and {get} replaced by the public address and its download page.
std::string expandGuideText(std::string_view text, const std::string& publicUrl);

// The guide compiled into the collector.
std::string_view builtInGuide();

// The /get page for one computer: the steps for it and the shared ones, its one line with a copy
// button (or a note that its agent is not available), links to the other computers' pages, and
// the checksums of the release's files. `mobile` adds a note to open the page on the computer to
// be checked.
std::string renderGetPage(const std::vector<GuideLine>& guide, const Release& release,
                          Platform platform, bool mobile);

}  // namespace netcheck
