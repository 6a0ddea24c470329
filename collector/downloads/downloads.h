#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collector/downloads/guide.h"
#include "collector/downloads/release.h"
#include "collector/http/router.h"

namespace netcheck {

// The public download page and the release's files, without login:
//   GET /get                 the how-to for the computer the User-Agent names (?os= another)
//   GET /get/ROUTE           each file of kAgentFiles that the release holds
//                            the files, with ETag, Last-Modified and conditional requests
//   GET /static/get.js, /static/get.css
// Every other path under /get is 404. No route reads or sets a cookie.
class Downloads {
 public:
  // `contact`: whom the page tells school staff to ask (empty: the default words).
  Downloads(Release release, std::string contact);

  // Adds the routes; this object must outlive the server that serves them.
  void install(Router& router);

  // The page's address, https://host/get.
  std::string pageUrl() const;
  // For each computer whose agent is available, its name and its one line.
  std::vector<std::pair<std::string, std::string>> commandLines() const;

 private:
  void page(const HttpRequest& request, HttpResponse& response) const;
  void file(AgentFile which, const HttpRequest& request, HttpResponse& response) const;

  Release release_;
  std::string contact_;
  std::vector<GuideLine> guide_;
};

}  // namespace netcheck
