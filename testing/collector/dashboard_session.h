#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "collector/dashboard/dashboard.h"
#include "collector/http/http_server.h"
#include "collector/store/store.h"
#include "testing/common/temp_dir.h"

namespace netcheck {

// The dashboard served on 127.0.0.1 over a reader connection of a store, and a client logged in to
// it as the administrator: where the page tests start.
class DashboardSession {
 public:
  DashboardSession() = default;
  DashboardSession(const DashboardSession&) = delete;
  DashboardSession& operator=(const DashboardSession&) = delete;
  ~DashboardSession() {
    if (http_) {
      http_->stopAccepting();
      http_->waitIdle(std::chrono::seconds(5));
    }
  }

  // Writes the administrator's password into `folder`, starts the dashboard with `settings` and
  // logs in. Call it with ASSERT_NO_FATAL_FAILURE.
  void start(Store& store, const std::string& folder, DashboardSettings settings = {}) {
    const std::string passwordFile = folder + "/admin-password";
    testing::writePrivateFile(passwordFile, std::string(kPassword) + "\n");
    settings.passwordFile = passwordFile;
    settings.passwordHashIterations = 1000;
    std::string error;
    dashboard_ = Dashboard::create(store.openReader(error), std::move(settings), error);
    ASSERT_TRUE(dashboard_) << error;
    Router router;
    dashboard_->install(router);
    for (const auto& route : router.routes()) {
      routes_.emplace_back(route.method, route.path);
    }
    HttpServerOptions options;
    options.workers = 2;
    http_ = HttpServer::start(options, std::move(router), error);
    ASSERT_TRUE(http_) << error;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", http_->port());
    ASSERT_NO_FATAL_FAILURE(logIn("", kPassword, session_));
    csrf_ = csrfIn(get("/")->body);
    ASSERT_EQ(csrf_.size(), 64U);
  }

  // Logs in as the account `name` (empty: the administrator, as the form without a name does);
  // `session` gets the session cookie's header. Call it with ASSERT_NO_FATAL_FAILURE.
  void logIn(const std::string& name, const std::string& password, httplib::Headers& session) {
    auto form = client_->Get("/login");
    ASSERT_TRUE(form);
    const std::string loginCookie = form->get_header_value("Set-Cookie");
    httplib::Params fields{{"csrf", csrfIn(form->body)}, {"password", password}};
    if (!name.empty()) {
      fields.emplace("name", name);
    }
    auto res =
        client_->Post("/login", {{"Cookie", loginCookie.substr(0, loginCookie.find(';'))}}, fields);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 303);
    session.clear();
    for (std::size_t i = 0; i < res->get_header_value_count("Set-Cookie"); ++i) {
      const std::string cookie = res->get_header_value("Set-Cookie", i);
      if (cookie.starts_with("nc_session=") && cookie.find("Max-Age=0") == std::string::npos) {
        session = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
      }
    }
    ASSERT_FALSE(session.empty());
  }

  // Every route the dashboard added, as method and path.
  const std::vector<std::pair<std::string, std::string>>& routes() const { return routes_; }
  httplib::Client& client() { return *client_; }

  // The hidden CSRF field of a page's form; empty when it has none.
  static std::string csrfIn(const std::string& page) {
    std::smatch match;
    std::regex_search(page, match, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\""));
    return match.size() > 1 ? match[1].str() : std::string();
  }

  httplib::Result get(const std::string& path) {
    auto res = client_->Get(path, session_);
    EXPECT_TRUE(res) << path;
    return res;
  }
  httplib::Result post(const std::string& path, const httplib::Params& fields) {
    return client_->Post(path, session_, fields);
  }
  httplib::Result post(const std::string& path, const std::string& body, const std::string& type) {
    return client_->Post(path, session_, body, type);
  }
  // Without the session cookie.
  httplib::Client& anonymous() { return *client_; }
  // The session's CSRF token.
  const std::string& csrf() const { return csrf_; }

 private:
  static constexpr const char* kPassword = "dashboard 口令 1";
  std::unique_ptr<Dashboard> dashboard_;
  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<httplib::Client> client_;
  httplib::Headers session_;
  std::string csrf_;
  std::vector<std::pair<std::string, std::string>> routes_;
};

}  // namespace netcheck
