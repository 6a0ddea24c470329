/*
 * Keeps routes in a vector in the order they were added and answers each lookup with a linear
 * scan, so the earliest matching route wins. find serves HEAD from the GET routes. allowedMethods
 * collects each distinct method of the routes matching a path, adding HEAD right after GET.
 */
#include "collector/http/router.h"

#include <algorithm>

namespace netcheck {

void Router::add(std::string method, std::string path, Handler handler, Mode mode) {
  // A default BodyLimit has bytes 0, so the server's default bound applies to this route.
  add(std::move(method), std::move(path), std::move(handler), mode, {});
}

void Router::add(std::string method, std::string path, Handler handler, Mode mode,
                 BodyLimit bodyLimit) {
  routes_.push_back(
      {std::move(method), std::move(path), mode, std::move(handler), {}, std::move(bodyLimit)});
}

void Router::addAsync(std::string method, std::string path, AsyncHandler handler) {
  // An async route leaves handler empty and gets no BodyLimit of its own.
  routes_.push_back({std::move(method), std::move(path), Mode::kAsync, {}, std::move(handler), {}});
}

namespace {

bool matches(std::string_view pattern, std::string_view path) {
  return pattern.ends_with('*') ? path.starts_with(pattern.substr(0, pattern.size() - 1))
                                : path == pattern;
}

}  // namespace

const Router::Route* Router::find(std::string_view method, std::string_view path) const {
  if (method == "HEAD") {
    method = "GET";
  }
  for (const auto& route : routes_) {
    if (route.method == method && matches(route.path, path)) {
      return &route;
    }
  }
  return nullptr;
}

std::string Router::allowedMethods(std::string_view path) const {
  std::vector<std::string_view> methods;
  for (const auto& route : routes_) {
    if (matches(route.path, path) &&
        std::find(methods.begin(), methods.end(), route.method) == methods.end()) {
      methods.push_back(route.method);
      // HEAD is listed right after GET because find maps HEAD onto GET routes, giving for example
      // "GET, HEAD, POST".
      if (route.method == "GET") {
        methods.emplace_back("HEAD");
      }
    }
  }
  std::string allow;
  for (const auto method : methods) {
    allow += (allow.empty() ? "" : ", ") + std::string(method);
  }
  return allow;
}

}  // namespace netcheck
