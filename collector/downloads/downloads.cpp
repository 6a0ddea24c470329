/*
 * Serves the public download page, the release's agent files and two built-in static assets.
 * install maps /get to the page, and /get/<route> to Downloads::file by matching the route name
 * against kAgentFiles. The page's platform comes from ?os= or, failing that, from the User-Agent.
 * A file is sent only while its open descriptor still matches the device, inode, modification time
 * and size recorded in the Release. Replies carry the file's SHA-256 as ETag, so If-None-Match or
 * If-Modified-Since can yield 304. The handlers capture `this`.
 */
#include "collector/downloads/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "collector/downloads/http_date.h"
#include "collector/downloads/static_assets.h"
#include "collector/http/http_server.h"
#include "common/text/ascii.h"

namespace netcheck {
namespace {

// Whether an If-None-Match value names `etag` (or is "*"). Weak tags compare by their opaque
// part, as GET conditions do.
bool noneMatchHits(std::string_view header, std::string_view etag) {
  // The header is split on commas. Take the header `W/"abc", "def"` with etag `"def"`: the first
  // piece loses its W/ prefix and misses, and the trimmed second piece matches. Once no comma is
  // left, comma equals size, so pos becomes size + 1 and the loop ends.
  std::size_t pos = 0;
  while (pos <= header.size()) {
    const auto comma = std::min(header.find(',', pos), header.size());
    std::string_view tag = trimAsciiSpace(header.substr(pos, comma - pos));
    if (tag == "*") {
      return true;
    }
    if (tag.starts_with("W/")) {
      tag.remove_prefix(2);
    }
    if (tag == etag) {
      return true;
    }
    pos = comma + 1;
  }
  return false;
}

}  // namespace

Downloads::Downloads(Release release, std::string contact)
    : release_(std::move(release)),
      contact_(std::move(contact)),
      guide_(parseGuide(builtInGuide())) {}

std::string Downloads::pageUrl() const {
  return release_.publicUrl + "/get";
}

std::vector<std::pair<std::string, std::string>> Downloads::commandLines() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& info : kPlatforms) {
    if (release_.agent(info.agent).available) {
      out.emplace_back(std::string(info.label), agentCommandLine(release_.publicUrl, info.agent));
    }
  }
  return out;
}

void Downloads::page(const HttpRequest& request, HttpResponse& response) const {
  pageSecurityHeaders(response);
  const std::string userAgent = request.header("User-Agent");
  const Visitor visitor = visitorFromUserAgent(userAgent);
  GetPageView view;
  view.platform = platformFromQuery(request.queryValue("os"));
  // `mobile` is only set when the User-Agent decides, so an explicit ?os= shows that platform's
  // instructions even on a phone.
  view.byUserAgent = !view.platform;
  if (!view.platform) {
    view.platform = visitor.platform;
    view.mobile = visitor.mobile;
  }
  // The old-Windows warning appears only when Windows is the platform shown. A Windows 7 visitor
  // who asks for ?os=macos gets none.
  view.oldWindows = visitor.oldWindows && view.platform == Platform::kWindows;
  view.inApp = visitor.inApp;
  view.contact = contact_;
  // The page body depends on the User-Agent, so caches must key on it.
  response.setHeader("Vary", "User-Agent");
  response.setContent(renderGetPage(guide_, release_, view), "text/html; charset=utf-8");
}

void Downloads::file(AgentFile which, const HttpRequest& request, HttpResponse& response) const {
  const ReleaseAgent& agent = release_.agent(which);
  // A query on a file's address is not one of the addresses handed out.
  if (!agent.available || !request.query.empty()) {
    plainReply(response, 404, defaultMessage(404));
    return;
  }
  const int fd = open(agent.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  auto body = std::make_shared<FileBody>(fd, agent.size);
  struct stat info {};
  // Gone, or no longer the file that was hashed at start: its checksum would be wrong.
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != agent.device ||
      info.st_ino != agent.inode || info.st_mtime != agent.modified ||
      static_cast<std::uint64_t>(info.st_size) != agent.size) {
    plainReply(response, 404, defaultMessage(404));
    return;
  }
  const AgentFileInfo& fixed = agentFileInfo(which);
  // The ETag is the quoted hex digest, so it changes whenever the file's hash does.
  const std::string etag = "\"" + agent.sha256 + "\"";
  response.setHeader("ETag", etag);
  response.setHeader("Last-Modified", formatHttpDate(agent.modified));
  // Stored, but asked again every time: a new release must reach the next download.
  response.setHeader("Cache-Control", "no-cache");
  response.setHeader("X-Content-Type-Options", "nosniff");
  // An If-None-Match decides alone; If-Modified-Since counts only without one.
  bool notModified = false;
  if (request.hasHeader("If-None-Match")) {
    notModified = noneMatchHits(request.joinedHeader("If-None-Match"), etag);
  } else if (const auto since = parseHttpDate(request.header("If-Modified-Since"))) {
    // The file counts as not modified when its modification time is at or before the client's
    // date. A date that fails to parse leaves the full reply.
    notModified = agent.modified <= *since;
  }
  if (notModified) {
    response.status = 304;
    return;
  }
  response.setHeader("Content-Type", std::string(fixed.contentType));
  response.setHeader("Content-Disposition",
                     "attachment; filename=\"" + std::string(fixed.fileName) + "\"");
  // Only a full reply gets the body; a 304 returns earlier with the headers alone.
  response.file = std::move(body);
}

void Downloads::install(Router& router) {
  router.add("GET", "/get", [this](const HttpRequest& request, HttpResponse& response) {
    page(request, response);
  });
  router.add("GET", "/get/*", [this](const HttpRequest& request, HttpResponse& response) {
    // substr(5) drops "/get/", so "/get/macos.zip" gives "macos.zip". Only an exact match with a
    // fixed route name picks a file.
    const std::string_view name = std::string_view(request.path).substr(5);
    for (const auto& fixed : kAgentFiles) {
      if (fixed.route == name) {
        file(fixed.file, request, response);
        return;
      }
    }
    plainReply(response, 404, defaultMessage(404));
  });
  struct StaticFile {
    const char* path;
    std::string_view content;
    const char* type;
  };
  // Each asset is copied into its handler. The content is served from the built-in strings, and
  // browsers may keep it for 300 seconds.
  for (const StaticFile asset :
       {StaticFile{"/static/get.js", kGetJs, "text/javascript; charset=utf-8"},
        StaticFile{"/static/get.css", kGetCss, "text/css; charset=utf-8"}}) {
    router.add("GET", asset.path, [asset](const HttpRequest&, HttpResponse& response) {
      pageSecurityHeaders(response);
      response.setHeader("Cache-Control", "max-age=300");
      response.setContent(std::string(asset.content), asset.type);
    });
  }
}

}  // namespace netcheck
