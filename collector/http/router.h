#pragma once

#include <functional>
#include <string>
#include <vector>

#include "collector/http/message.h"

namespace netcheck {

// Handlers by method and path. A path that ends in '*' matches every path that starts with the
// part before it. The first route added that matches wins; HEAD is served by the GET routes.
class Router {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;
  using AsyncHandler = std::function<void(HttpRequest, Responder)>;

  enum class Mode {
    kInline,    // quick work, run on the connection's thread
    kBlocking,  // waits for a database or hashes a password: runs on a worker thread
    kAsync,     // answers through the responder, now or later; the connection waits suspended
  };
  struct Route {
    std::string method;
    std::string path;
    Mode mode = Mode::kInline;
    Handler handler;
    AsyncHandler asyncHandler;
  };

  void add(std::string method, std::string path, Handler handler, Mode mode = Mode::kInline);
  void addAsync(std::string method, std::string path, AsyncHandler handler);
  // Answers requests that no route matches.
  void setFallback(Handler handler) { fallback_ = std::move(handler); }

  // Nothing when no route matches.
  const Route* find(std::string_view method, std::string_view path) const;
  // The methods that some route serves for `path`, as an Allow header lists them ("GET, HEAD");
  // empty when no route has the path.
  std::string allowedMethods(std::string_view path) const;
  const Handler& fallback() const { return fallback_; }

 private:
  std::vector<Route> routes_;
  Handler fallback_;
};

}  // namespace netcheck
