#pragma once

#include <cstddef>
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

  // A route's own bound on the decoded body, when it takes more than the server's default: the
  // route is known once the head has arrived, before any of the body is read.
  struct BodyLimit {
    std::size_t bytes = 0;  // 0: the server's default
    // Whether this request may send up to `bytes`, judged from its head alone (a login, say);
    // the others keep the server's default. Only an admitted request has a body over the bound
    // read and dropped before its 413. Null: every request may send up to `bytes`, and none is
    // read past it. Runs on the connection's thread: it must be quick.
    std::function<bool(const HttpRequest& head)> admits;
    // Makes the reply to an admitted request whose body is over `bytes`, from its head alone, in
    // place of the plain 413 (its status stays 413). Null: the plain one. Runs on the connection's
    // thread.
    Handler tooLarge;
  };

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
    BodyLimit bodyLimit;
  };

  void add(std::string method, std::string path, Handler handler, Mode mode = Mode::kInline);
  void add(std::string method, std::string path, Handler handler, Mode mode, BodyLimit bodyLimit);
  void addAsync(std::string method, std::string path, AsyncHandler handler);
  // Answers requests that no route matches.
  void setFallback(Handler handler) { fallback_ = std::move(handler); }

  // Nothing when no route matches.
  const Route* find(std::string_view method, std::string_view path) const;
  // The methods that some route serves for `path`, as an Allow header lists them ("GET, HEAD");
  // empty when no route has the path.
  std::string allowedMethods(std::string_view path) const;
  const Handler& fallback() const { return fallback_; }
  // Every route, in the order added (tests check that each is covered).
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
  Handler fallback_;
};

}  // namespace netcheck
