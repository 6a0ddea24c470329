#pragma once

// What the dashboard's route files share: its state (Dashboard::Impl) and the small helpers of
// its handlers. Only the dashboard's own files include it.
#include <algorithm>
#include <charconv>
#include <ctime>
#include <mutex>
#include <utility>

#include "collector/dashboard/account_pages.h"
#include "collector/dashboard/audit_pages.h"
#include "collector/dashboard/audit_trail.h"
#include "collector/dashboard/campaign_pages.h"
#include "collector/dashboard/coverage_cache.h"
#include "collector/dashboard/dashboard.h"
#include "collector/dashboard/export.h"
#include "collector/dashboard/local_time.h"
#include "collector/dashboard/login.h"
#include "collector/dashboard/pages.h"
#include "collector/dashboard/roster_pages.h"
#include "collector/dashboard/scope.h"
#include "collector/dashboard/static_assets.h"
#include "collector/http/client_address.h"
#include "collector/http/form.h"
#include "collector/http/http_server.h"
#include "collector/http/multipart.h"
#include "collector/log/log.h"
#include "collector/roster/roster_csv.h"
#include "common/text/ascii.h"
#include "common/text/csv.h"

namespace netcheck {

inline constexpr const char* kHtmlType = "text/html; charset=utf-8";
// Rows fetched from the database per step of an export.
inline constexpr std::size_t kExportBatch = 500;

inline void redirect(HttpResponse& res, const std::string& to) {
  res.status = 303;
  res.setHeader("Location", to);
}

inline void html(HttpResponse& res, int status, std::string page) {
  res.status = status;
  res.setContent(std::move(page), kHtmlType);
}

inline ReportFilter filterFrom(const HttpRequest& req) {
  return {req.queryValue("school"), req.queryValue("carrier"), req.queryValue("flag"),
          req.queryValue("from"), req.queryValue("to")};
}

// The "page" query value, counting from 1; anything but a number from 1 to 1,000,000 is page 1.
inline std::size_t pageNumberOf(const HttpRequest& req) {
  std::size_t number = 1;
  const std::string pageText = req.queryValue("page");
  if (!pageText.empty()) {
    const auto [end, ec] =
        std::from_chars(pageText.data(), pageText.data() + pageText.size(), number);
    if (ec != std::errc() || end != pageText.data() + pageText.size() || number == 0 ||
        number > 1000000) {
      number = 1;
    }
  }
  return number;
}

// PREFIX and an id of 1 to 18 digits goes to `handler`; any other path under PREFIX is not a page.
inline void addIdRoute(Router& router, const std::string& prefix, Router::Handler handler) {
  router.add(
      "GET", prefix + "*",
      [prefix, handler](const HttpRequest& req, HttpResponse& res) {
        const std::string_view id = std::string_view(req.path).substr(prefix.size());
        if (id.empty() || id.size() > 18 || id.find_first_not_of("0123456789") != id.npos) {
          plainReply(res, 404, defaultMessage(404));
          return;
        }
        handler(req, res);
      },
      Router::Mode::kBlocking);
}

struct Dashboard::Impl {
  Impl(std::unique_ptr<Store> s, DashboardSettings st)
      : store(std::move(s)),
        audit(store.get()),
        settings(std::move(st)),
        sessions(settings.sessionIdle, settings.sessionLifetime, settings.clock) {}

  std::unique_ptr<Store> store;
  AuditTrail audit;
  DashboardSettings settings;
  TimeZone zone;              // set once in create(), then only read
  std::string generatedFile;  // set once in create()
  SessionStore sessions;
  CoverageCache coverageCache;
  std::unique_ptr<LoginDesk> desk;  // set once in create(); declared last, so it ends first

  // The session's CSRF token, or nothing when the request has no live session.
  std::optional<std::string> session(const HttpRequest& req) { return desk->session(req); }

  using PageHandler =
      std::function<void(const HttpRequest&, HttpResponse&, const std::string& csrf)>;
  // A page that needs a session and the database.
  Router::Handler page(PageHandler handler) {
    return [this, handler](const HttpRequest& req, HttpResponse& res) {
      pageSecurityHeaders(res);
      const auto csrf = session(req);
      if (!csrf) {
        // A first password leads to the form that changes it, and nowhere else. A district
        // viewer's session finds nothing here (the administrators' own pages), and 404 tells
        // nothing of what is there.
        const auto view = desk->sessionOf(req, true);
        if (view && !view->mustChangePassword) {
          html(res, 404, renderMessagePage("页面不存在", "没有这个页面。", view->csrf, zone));
          return;
        }
        redirect(res, view ? "/password" : "/login");
        return;
      }
      if (!store) {
        html(res, 503, renderMessagePage("暂不可用", "无法读取报告数据库。", *csrf, zone));
        return;
      }
      handler(req, res, *csrf);
    };
  }

  // Who sent the request, for the audit trail: its session's account.
  std::string actorOf(const HttpRequest& req) {
    const auto view = desk->sessionOf(req, true);
    return view ? view->account : std::string();
  }

  using AdminHandler =
      std::function<void(const HttpRequest&, HttpResponse&, const LoginDesk::SessionView& session)>;
  // A page of the administrators' alone (accounts, audit trail): any other session gets 404, as for
  // a page that is not there.
  Router::Handler adminPage(AdminHandler handler) {
    return [this, handler](const HttpRequest& req, HttpResponse& res) {
      pageSecurityHeaders(res);
      const auto view = desk->sessionOf(req);
      if (!view || view->mustChangePassword) {
        redirect(res, view ? "/password" : "/login");
        return;
      }
      if (view->role != AccountRole::kAdministrator) {
        html(res, 404, renderMessagePage("页面不存在", "没有这个页面。", view->csrf, zone));
        return;
      }
      if (!store) {
        html(res, 503, renderMessagePage("暂不可用", "无法读取报告数据库。", view->csrf, zone));
        return;
      }
      handler(req, res, *view);
    };
  }

  // An export downloaded, with how many rows it held.
  void exported(const HttpRequest& req, const std::string& which, std::size_t rows) {
    audit.exported(actorOf(req), req.clientAddress, which, rows);
  }

  // What a page that administrators and district viewers share may show the request's session.
  struct Access {
    std::string csrf;
    // A district viewer's districts; nothing for an administrator, who sees everything.
    std::optional<std::vector<std::string>> districts;
  };
  using SharedPageHandler =
      std::function<void(const HttpRequest&, HttpResponse&, const Access& access)>;
  // A page that needs a session and the database, shown to administrators whole and to district
  // viewers narrowed to their districts.
  Router::Handler sharedPage(SharedPageHandler handler) {
    return [this, handler](const HttpRequest& req, HttpResponse& res) {
      pageSecurityHeaders(res);
      auto view = desk->sessionOf(req);
      if (!view || view->mustChangePassword) {
        redirect(res, view ? "/password" : "/login");
        return;
      }
      if (!store) {
        html(res, 503, renderMessagePage("暂不可用", "无法读取报告数据库。", view->csrf, zone));
        return;
      }
      Access access{std::move(view->csrf), std::nullopt};
      if (view->role != AccountRole::kAdministrator) {
        access.districts = std::move(view->districts);
      }
      handler(req, res, access);
    };
  }

  // A district viewer's scope, as the roster, its matching and the reported names are now; false
  // when an error page has been sent instead. `campaign` is left loaded.
  bool scopeOf(const Access& access, HttpResponse& res, CampaignData& campaign,
               DistrictScope& scope) {
    std::string error;
    if (!loadCoverage(campaign, error)) {
      failed(res, access.csrf, error);
      return false;
    }
    const std::vector<std::string> none;  // an administrator's: called only for viewers
    scope =
        districtScope(*coverageCache.base(campaign), access.districts ? *access.districts : none);
    return true;
  }

  // The answer to anything outside a viewer's scope: the same page as for what does not exist.
  void notFound(HttpResponse& res, const std::string& csrf, const std::string& message) {
    html(res, 404, renderMessagePage("未找到", message, csrf, zone));
  }

  void failed(HttpResponse& res, const std::string& csrf, const std::string& error) {
    logLine(LogPriority::kError, "dashboard query failed: " + error);
    html(res, 503, renderMessagePage("暂不可用", "读取报告数据库失败，请稍后重试。", csrf, zone));
  }

  void logout(const HttpRequest& req, HttpResponse& res) {
    pageSecurityHeaders(res);
    // Also a session that must change its first password may end.
    const auto view = desk->sessionOf(req);
    const auto csrf = view ? std::optional(view->csrf) : std::nullopt;
    if (!csrf) {
      redirect(res, "/login");
      return;
    }
    if (!sameSecret(pairValue(req.form(), "csrf"), *csrf)) {
      html(res, 403,
           renderMessagePage("请求被拒绝", "表单已过期，请刷新页面后重试。", *csrf, zone));
      return;
    }
    sessions.remove(req.cookie(desk->sessionCookie()));
    res.addHeader("Set-Cookie",
                  desk->cookie(desk->sessionCookie(), "", "/", std::chrono::seconds(0)));
    redirect(res, "/login");
  }

  void reports(const HttpRequest& req, HttpResponse& res, const Access& access) {
    const std::string& csrf = access.csrf;
    ReportsView view;
    view.filter = filterFrom(req);
    view.pageSize = settings.pageSize;
    const std::size_t number = pageNumberOf(req);
    view.pageNumber = number;
    std::string error;
    if (auto problem = invalidFilterReason(view.filter)) {
      view.problem = *problem;
      view.filter = {};
    }
    ReportFilter query = withZoneBounds(view.filter, zone);
    if (access.districts) {
      CampaignData campaign;
      DistrictScope scope;
      if (!scopeOf(access, res, campaign, scope)) {
        return;
      }
      // The carrier choices too are those of the district's reports only.
      if (!store->carriersOfSchools(scope.names, view.carriers, error)) {
        failed(res, csrf, error);
        return;
      }
      query.withinSchools = std::move(scope.names);
    } else if (!store->carriers(view.carriers, error)) {
      failed(res, csrf, error);
      return;
    }
    if (!store->findReports(query, 0, (number - 1) * view.pageSize, view.pageSize, view.page,
                            error)) {
      failed(res, csrf, error);
      return;
    }
    html(res, view.problem.empty() ? 200 : 400, renderReportsPage(view, csrf, zone));
  }

  void exportReports(const HttpRequest& req, HttpResponse& res, const Access& access, bool csv) {
    const std::string& csrf = access.csrf;
    ReportFilter filter = filterFrom(req);
    if (auto problem = invalidFilterReason(filter)) {
      html(res, 400, renderMessagePage("无法导出", *problem, csrf, zone));
      return;
    }
    if (access.districts) {
      CampaignData campaign;
      DistrictScope scope;
      if (!scopeOf(access, res, campaign, scope)) {
        return;
      }
      filter.withinSchools = std::move(scope.names);
    }
    // One query for the whole export; its first batch is read now, so that a database failure
    // still gets an error page.
    std::string error;
    std::shared_ptr<ReportCursor> cursor = store->openExport(withZoneBounds(filter, zone), error);
    auto batch = std::make_shared<ReportPage>();
    if (!cursor || !cursor->next(kExportBatch, batch->rows, error)) {
      failed(res, csrf, error);
      return;
    }
    res.addHeader("Content-Disposition", std::string("attachment; filename=\"netcheck-reports.") +
                                             (csv ? "csv" : "json") + "\"");
    res.setHeader("Content-Type", csv ? "text/csv; charset=utf-8" : "application/json");
    // One batch in memory at a time, however many reports there are.
    // Recorded once the last batch is read, with the rows it held.
    const std::string which =
        std::string(csv ? "报告 CSV" : "报告 JSON") +
        (filterQuery(filter).empty() ? "" : "（" + filterQuery(filter) + "）");
    res.stream = [this, cursor, csv, batch, which, actor = actorOf(req),
                  address = req.clientAddress, rows = std::size_t{0},
                  started = false](std::string& out, bool& finished) mutable {
      if (!started) {
        out = csv ? std::string(kUtf8Bom) + csvHeader() : "[";
      }
      for (const auto& report : batch->rows) {
        if (csv) {
          appendCsvRow(out, report);
        } else {
          out += started || &report != &batch->rows.front() ? ",\n" : "\n";
          appendJsonReport(out, report);
        }
      }
      started = true;
      rows += batch->rows.size();
      finished = batch->rows.size() < kExportBatch;
      if (!finished) {
        std::string problem;
        if (!cursor->next(kExportBatch, batch->rows, problem)) {
          logLine(LogPriority::kError, "export failed: " + problem);
          return false;  // the download ends cut short rather than looking complete
        }
        return true;
      }
      if (!csv) {
        out += "\n]\n";
      }
      audit.exported(actor, address, which, rows);
      return true;
    };
  }

  // The first day of the default coverage window, today in the dashboard's zone included.
  std::string defaultSince() const {
    return defaultCoverageSince(zone, static_cast<std::int64_t>(std::time(nullptr)));
  }
  // Where the local day `day` begins, in received_at form, as the reports filter bounds it.
  std::string windowStart(const std::string& day) const {
    return withZoneBounds(ReportFilter{.from = day}, zone).fromAt;
  }

  // What coverage is counted from: the reported names are read only when there is a roster to
  // count them against.
  bool loadCoverage(CampaignData& campaign, std::string& error) {
    return loadRosterMatching(*store, campaign, error) &&
           (campaign.roster.empty() || store->reportedNames(campaign.names, error));
  }

  // The coverage of the request's window and filters into `view`; false when an error page has
  // been sent instead (a malformed day or flag, or a failed read).
  bool coverage(const HttpRequest& req, HttpResponse& res, const Access& access,
                CoverageView& view) {
    const std::string& csrf = access.csrf;
    const std::string since = req.queryValue("since");
    view.since = since.empty() ? defaultSince() : since;
    view.district = req.queryValue("district");
    view.flag = req.queryValue("flag");
    if (auto problem = invalidFilterReason(ReportFilter{.flag = view.flag, .from = view.since})) {
      html(res, 400, renderMessagePage("无法统计", *problem, csrf, zone));
      return false;
    }
    CampaignData campaign;
    std::shared_ptr<const CoverageBase> base;
    if (access.districts) {
      // A district of another's in the filter finds no school, as one that does not exist.
      DistrictScope scope;
      if (!scopeOf(access, res, campaign, scope)) {
        return false;
      }
      base = std::move(scope.base);
    } else {
      std::string error;
      if (!loadCoverage(campaign, error)) {
        failed(res, csrf, error);
        return false;
      }
      base = coverageCache.base(campaign);
    }
    view.noRoster = campaign.roster.empty();
    for (const auto& school : base->schools) {  // by district
      if (view.districts.empty() || view.districts.back() != school.school.district) {
        view.districts.push_back(school.school.district);
      }
    }
    const CoverageQuery query{
        .sinceAt = windowStart(view.since), .district = view.district, .flag = view.flag};
    view.coverage = coverageOf(base, query);
    return true;
  }
};

}  // namespace netcheck
