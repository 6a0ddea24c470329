#include "collector/http/message.h"

#include "collector/http/form.h"

namespace netcheck {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) {
      return value;
    }
  }
  return {};
}

bool HttpRequest::hasHeader(std::string_view name) const {
  for (const auto& header : headers) {
    if (sameName(header.first, name)) {
      return true;
    }
  }
  return false;
}

std::string HttpRequest::joinedHeader(std::string_view name) const {
  std::string joined;
  bool first = true;
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) {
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

std::string HttpRequest::cookie(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, "Cookie")) {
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

void HttpResponse::setHeader(std::string name, std::string value) {
  for (auto& header : headers) {
    if (sameName(header.first, name)) {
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
