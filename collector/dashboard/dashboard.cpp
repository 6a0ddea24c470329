#include "collector/dashboard/dashboard.h"

#include <httplib.h>

#include <charconv>
#include <cstdio>
#include <mutex>
#include <utility>

#include "collector/dashboard/export.h"
#include "collector/dashboard/pages.h"
#include "collector/dashboard/static_assets.h"

namespace netcheck {
namespace {

constexpr const char* kHtmlType = "text/html; charset=utf-8";
constexpr const char* kSessionCookie = "nc_session";
constexpr const char* kLoginCookie = "nc_login";
// Rows fetched from the database per step of an export.
constexpr std::size_t kExportBatch = 500;

// Sent with every dashboard reply. Scripts and styles only from our own files: no inline script
// or style attribute runs, whatever a report holds.
void secureHeaders(httplib::Response& res) {
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                 "form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "same-origin");
  res.set_header("Cache-Control", "no-store");
}

std::string cookieValue(const httplib::Request& req, std::string_view name) {
  const std::size_t count = req.get_header_value_count("Cookie");
  for (std::size_t i = 0; i < count; ++i) {
    const std::string header = req.get_header_value("Cookie", i);
    std::size_t start = 0;
    while (start < header.size()) {
      auto end = header.find(';', start);
      if (end == std::string::npos) {
        end = header.size();
      }
      std::string_view pair(header.data() + start, end - start);
      while (!pair.empty() && pair.front() == ' ') {
        pair.remove_prefix(1);
      }
      if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
        return std::string(pair.substr(name.size() + 1));
      }
      start = end + 1;
    }
  }
  return {};
}

std::string forwardedFor(const httplib::Request& req) {
  std::string joined;
  const std::size_t count = req.get_header_value_count("X-Forwarded-For");
  for (std::size_t i = 0; i < count; ++i) {
    joined += (joined.empty() ? "" : ",") + req.get_header_value("X-Forwarded-For", i);
  }
  return joined;
}

httplib::Params formFields(const httplib::Request& req) {
  httplib::Params fields;
  httplib::detail::parse_query_text(req.body, fields);
  return fields;
}

std::string field(const httplib::Params& fields, const std::string& name) {
  const auto found = fields.find(name);
  return found == fields.end() ? std::string() : found->second;
}

void redirect(httplib::Response& res, const std::string& to) {
  res.status = 303;
  res.set_header("Location", to);
}

void html(httplib::Response& res, int status, const std::string& page) {
  res.status = status;
  res.set_content(page, kHtmlType);
}

ReportFilter filterFrom(const httplib::Request& req) {
  return {req.get_param_value("school"), req.get_param_value("carrier"),
          req.get_param_value("flag"), req.get_param_value("from"), req.get_param_value("to")};
}

}  // namespace

struct Dashboard::Impl {
  Impl(std::unique_ptr<DashboardStore> s, DashboardSettings st)
      : store(std::move(s)),
        settings(std::move(st)),
        sessions(settings.sessionIdle, settings.sessionLifetime, settings.clock),
        throttle(settings.maxLoginFailures, settings.loginWindow, settings.clock) {}

  std::unique_ptr<DashboardStore> store;
  DashboardSettings settings;
  std::string passwordHash;
  std::mutex generatedMutex;
  std::string generated;
  SessionStore sessions;
  LoginThrottle throttle;

  std::string cookie(const std::string& name, const std::string& value, const std::string& path,
                     std::chrono::seconds maxAge) const {
    return name + "=" + value + "; Path=" + path + "; Max-Age=" + std::to_string(maxAge.count()) +
           "; HttpOnly; SameSite=Strict" + (settings.tls ? "; Secure" : "");
  }

  // The session's CSRF token, or nothing when the request has no live session.
  std::optional<std::string> session(const httplib::Request& req) {
    return sessions.touch(cookieValue(req, kSessionCookie));
  }

  using PageHandler =
      std::function<void(const httplib::Request&, httplib::Response&, const std::string& csrf)>;
  // A page that needs a session and the database.
  httplib::Server::Handler page(PageHandler handler) {
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
      secureHeaders(res);
      const auto csrf = session(req);
      if (!csrf) {
        redirect(res, "/login");
        return;
      }
      if (!store) {
        html(res, 503, renderMessagePage("暂不可用", "无法读取报告数据库。", *csrf));
        return;
      }
      handler(req, res, *csrf);
    };
  }

  void failed(httplib::Response& res, const std::string& csrf, const std::string& error) {
    std::fprintf(stderr, "netcheck-collector: dashboard query failed: %s\n", error.c_str());
    html(res, 503, renderMessagePage("暂不可用", "读取报告数据库失败，请稍后重试。", csrf));
  }

  void loginForm(httplib::Response& res, int status, const std::string& message) {
    const std::string token = randomHex(32);
    res.set_header("Set-Cookie", cookie(kLoginCookie, token, "/login", std::chrono::hours(1)));
    html(res, status, renderLoginPage(token, message));
  }

  void login(const httplib::Request& req, httplib::Response& res) {
    secureHeaders(res);
    const auto fields = formFields(req);
    if (!sameSecret(field(fields, "csrf"), cookieValue(req, kLoginCookie))) {
      loginForm(res, 403, "登录表单已过期，请重新输入密码。");
      return;
    }
    const std::string address =
        clientAddress(req.remote_addr, forwardedFor(req), settings.trustedProxies);
    if (!throttle.reserveAttempt(address)) {
      loginForm(res, 429, "登录失败次数过多，请稍后再试。");
      return;
    }
    if (passwordHash.empty() || !verifyPassword(field(fields, "password"), passwordHash)) {
      loginForm(res, 401, "密码错误。");
      return;
    }
    throttle.succeeded(address);
    const auto created = sessions.create();
    res.set_header("Set-Cookie",
                   cookie(kSessionCookie, created.token, "/", settings.sessionLifetime));
    res.set_header("Set-Cookie", cookie(kLoginCookie, "", "/login", std::chrono::seconds(0)));
    redirect(res, "/");
  }

  void logout(const httplib::Request& req, httplib::Response& res) {
    secureHeaders(res);
    const std::string token = cookieValue(req, kSessionCookie);
    const auto csrf = sessions.touch(token);
    if (!csrf) {
      redirect(res, "/login");
      return;
    }
    if (!sameSecret(field(formFields(req), "csrf"), *csrf)) {
      html(res, 403, renderMessagePage("请求被拒绝", "表单已过期，请刷新页面后重试。", *csrf));
      return;
    }
    sessions.remove(token);
    res.set_header("Set-Cookie", cookie(kSessionCookie, "", "/", std::chrono::seconds(0)));
    redirect(res, "/login");
  }

  void reports(const httplib::Request& req, httplib::Response& res, const std::string& csrf) {
    ReportsView view;
    view.filter = filterFrom(req);
    view.pageSize = settings.pageSize;
    std::size_t number = 1;
    const std::string pageText = req.get_param_value("page");
    if (!pageText.empty()) {
      const auto [end, ec] =
          std::from_chars(pageText.data(), pageText.data() + pageText.size(), number);
      if (ec != std::errc() || end != pageText.data() + pageText.size() || number == 0 ||
          number > 1000000) {
        number = 1;
      }
    }
    view.pageNumber = number;
    std::string error;
    if (auto problem = invalidFilterReason(view.filter)) {
      view.problem = *problem;
      view.filter = {};
    }
    if (!store->carriers(view.carriers, error) ||
        !store->findReports(view.filter, 0, (number - 1) * view.pageSize, view.pageSize, view.page,
                            error)) {
      failed(res, csrf, error);
      return;
    }
    html(res, view.problem.empty() ? 200 : 400, renderReportsPage(view, csrf));
  }

  void exportReports(const httplib::Request& req, httplib::Response& res, const std::string& csrf,
                     bool csv) {
    const ReportFilter filter = filterFrom(req);
    if (auto problem = invalidFilterReason(filter)) {
      html(res, 400, renderMessagePage("无法导出", *problem, csrf));
      return;
    }
    // The first batch is read now, so that a database failure still gets an error page.
    auto batch = std::make_shared<ReportPage>();
    std::string error;
    if (!store->findReports(filter, 0, 0, kExportBatch, *batch, error)) {
      failed(res, csrf, error);
      return;
    }
    res.set_header("Content-Disposition", std::string("attachment; filename=\"netcheck-reports.") +
                                              (csv ? "csv" : "json") + "\"");
    auto started = std::make_shared<bool>(false);
    res.set_chunked_content_provider(
        csv ? "text/csv; charset=utf-8" : "application/json",
        [this, filter, csv, batch, started](std::size_t, httplib::DataSink& sink) {
          std::string out;
          if (!*started) {
            out = csv ? std::string(kUtf8Bom) + csvHeader() : "[";
          }
          for (const auto& report : batch->rows) {
            if (csv) {
              appendCsvRow(out, report);
            } else {
              out += *started || &report != &batch->rows.front() ? ",\n" : "\n";
              appendJsonReport(out, report);
            }
          }
          *started = true;
          const bool last = batch->rows.size() < kExportBatch;
          if (!last) {
            // Keyset paging: rows that arrive meanwhile have higher ids and change nothing here.
            const std::int64_t before = batch->rows.back().id;
            std::string problem;
            if (!store->findReports(filter, before, 0, kExportBatch, *batch, problem)) {
              std::fprintf(stderr, "netcheck-collector: export failed: %s\n", problem.c_str());
              return false;  // the download ends cut short rather than looking complete
            }
          }
          if (last && !csv) {
            out += "\n]\n";
          }
          if (!out.empty() && !sink.write(out.data(), out.size())) {
            return false;
          }
          if (last) {
            sink.done();
          }
          return true;
        });
  }
};

DashboardSettings dashboardSettingsFor(const CollectorOptions& options) {
  DashboardSettings settings;
  settings.passwordFile = options.adminPasswordFile;
  settings.sessionIdle = std::chrono::minutes(options.sessionTimeoutMinutes);
  settings.tls = !options.tlsCert.empty();
  settings.trustedProxies = options.trustedProxies;
  return settings;
}

Dashboard::Dashboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Dashboard::~Dashboard() = default;

std::unique_ptr<Dashboard> Dashboard::create(std::unique_ptr<DashboardStore> store,
                                             DashboardSettings settings, std::string& error) {
  auto impl = std::make_unique<Impl>(std::move(store), std::move(settings));
  if (impl->store) {
    auto password = setUpAdminPassword(*impl->store, impl->settings.passwordFile,
                                       impl->settings.passwordHashIterations, error);
    if (!password) {
      return nullptr;
    }
    impl->passwordHash = password->hash;
    impl->generated = password->generated;
  } else if (!impl->settings.passwordFile.empty()) {
    error = "the dashboard cannot read this database";
    return nullptr;
  }
  return std::unique_ptr<Dashboard>(new Dashboard(std::move(impl)));
}

std::string Dashboard::takeGeneratedPassword() {
  std::lock_guard lock(impl_->generatedMutex);
  return std::exchange(impl_->generated, {});
}

void Dashboard::install(httplib::Server& http) {
  Impl& d = *impl_;
  http.Get("/static/dashboard.js", [](const httplib::Request&, httplib::Response& res) {
    secureHeaders(res);
    res.set_header("Cache-Control", "max-age=300");
    res.set_content(std::string(kDashboardJs), "text/javascript; charset=utf-8");
  });
  http.Get("/static/dashboard.css", [](const httplib::Request&, httplib::Response& res) {
    secureHeaders(res);
    res.set_header("Cache-Control", "max-age=300");
    res.set_content(std::string(kDashboardCss), "text/css; charset=utf-8");
  });
  http.Get("/login", [&d](const httplib::Request& req, httplib::Response& res) {
    secureHeaders(res);
    if (d.session(req)) {
      redirect(res, "/");
      return;
    }
    d.loginForm(res, 200, {});
  });
  http.Post("/login",
            [&d](const httplib::Request& req, httplib::Response& res) { d.login(req, res); });
  http.Post("/logout",
            [&d](const httplib::Request& req, httplib::Response& res) { d.logout(req, res); });

  http.Get("/",
           d.page([&d](const httplib::Request&, httplib::Response& res, const std::string& csrf) {
             ReportSummary summary;
             std::string error;
             if (!d.store->summarize(summary, error)) {
               d.failed(res, csrf, error);
               return;
             }
             html(res, 200, renderOverviewPage(summary, csrf));
           }));
  http.Get("/reports", d.page([&d](const httplib::Request& req, httplib::Response& res,
                                   const std::string& csrf) { d.reports(req, res, csrf); }));
  http.Get(R"(/reports/(\d{1,18}))", d.page([&d](const httplib::Request& req,
                                                 httplib::Response& res, const std::string& csrf) {
    StoredReport report;
    bool found = false;
    std::string error;
    if (!d.store->getReport(std::stoll(req.matches[1].str()), report, found, error)) {
      d.failed(res, csrf, error);
      return;
    }
    if (!found) {
      html(res, 404, renderMessagePage("未找到", "没有这份报告。", csrf));
      return;
    }
    html(res, 200, renderReportPage(report, csrf));
  }));
  http.Get("/schools",
           d.page([&d](const httplib::Request&, httplib::Response& res, const std::string& csrf) {
             std::vector<SchoolLatest> schools;
             std::string error;
             if (!d.store->latestPerSchool(schools, error)) {
               d.failed(res, csrf, error);
               return;
             }
             html(res, 200, renderSchoolsPage(schools, csrf));
           }));
  http.Get("/export.csv",
           d.page([&d](const httplib::Request& req, httplib::Response& res,
                       const std::string& csrf) { d.exportReports(req, res, csrf, true); }));
  http.Get("/export.json",
           d.page([&d](const httplib::Request& req, httplib::Response& res,
                       const std::string& csrf) { d.exportReports(req, res, csrf, false); }));
}

}  // namespace netcheck
