/*
 * HttpRequest accessors and HttpResponse helpers. Header lookups scan the headers in the order
 * sent and compare names without regard to ASCII case; cookies and the form body are parsed again
 * on each call by the parsers in form.h; FileBody closes its own descriptor.
 */
#include "collector/http/message.h"

#include <unistd.h>

#include "collector/http/form.h"
#include "common/text/ascii.h"

namespace netcheck {

// The first match wins; an absent header and a present empty one both give "", which hasHeader()
// tells apart.
std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (asciiIEquals(key, name)) {
      return value;
    }
  }
  return {};
}

bool HttpRequest::hasHeader(std::string_view name) const {
  for (const auto& header : headers) {
    if (asciiIEquals(header.first, name)) {
      return true;
    }
  }
  return false;
}

// For example, "Accept: a" followed by "accept: b" gives "a,b", and no such header gives "".
std::string HttpRequest::joinedHeader(std::string_view name) const {
  std::string joined;
  bool first = true;
  for (const auto& [key, value] : headers) {
    if (asciiIEquals(key, name)) {
      joined += first ? "" : ",";
      joined += value;
      first = false;
    }
  }
  return joined;
}

std::string HttpRequest::queryValue(std::string_view name) const {
  return pairValue(query, name);
}

// Every Cookie header is parsed in order on each call, and the first cookie whose name matches
// exactly, case included, wins.
std::string HttpRequest::cookie(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (asciiIEquals(key, "Cookie")) {
      for (const auto& [cookieName, cookieValue] : parseCookieHeader(value)) {
        if (cookieName == name) {
          return cookieValue;
        }
      }
    }
  }
  return {};
}

NameValues HttpRequest::form() const {
  return parseFormUrlEncoded(body);
}

FileBody::~FileBody() {
  // A negative descriptor means there is none to close.
  if (fd >= 0) {
    close(fd);
  }
}

// Replaces the first header of that name, in any case, keeping its place and the spelling of its
// name; later duplicates stay as they are.
void HttpResponse::setHeader(std::string name, std::string value) {
  for (auto& header : headers) {
    if (asciiIEquals(header.first, name)) {
      header.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

void HttpResponse::addHeader(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

void HttpResponse::setContent(std::string content, std::string contentType) {
  body = std::move(content);
  setHeader("Content-Type", std::move(contentType));
}

}  // namespace netcheck
