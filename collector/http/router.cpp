#include "collector/http/router.h"

namespace netcheck {

void Router::add(std::string method, std::string path, Handler handler, Mode mode) {
  routes_.push_back({std::move(method), std::move(path), mode, std::move(handler), {}});
}

void Router::addAsync(std::string method, std::string path, AsyncHandler handler) {
  routes_.push_back({std::move(method), std::move(path), Mode::kAsync, {}, std::move(handler)});
}

const Router::Route* Router::find(std::string_view method, std::string_view path) const {
  if (method == "HEAD") {
    method = "GET";
  }
  for (const auto& route : routes_) {
    if (route.method != method) {
      continue;
    }
    const std::string_view pattern = route.path;
    if (pattern.ends_with('*') ? path.starts_with(pattern.substr(0, pattern.size() - 1))
                               : path == pattern) {
      return &route;
    }
  }
  return nullptr;
}

}  // namespace netcheck
