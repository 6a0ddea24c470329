/*
 * Builds and wires the dashboard. create() makes an Impl from the store and settings, resolves the
 * display zone, sets up the admin password and the device-cookie key, and only then builds the
 * LoginDesk on top of them. install() registers every route with lambdas that capture the Impl by
 * reference, so the Dashboard must outlive the router. warmUp() fills the coverage cache ahead of
 * the first page, and reloadPasswordFile() swaps the admin password while the server keeps
 * running.
 */
#include "collector/dashboard/dashboard.h"

#include "collector/dashboard/dashboard_impl.h"

namespace netcheck {

Dashboard::Dashboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Errors are swallowed here on purpose: without a store, or when loading fails, the cache stays
// empty and the pages report the problem themselves.
void Dashboard::warmUp() {
  CampaignData campaign;
  std::string error;
  if (impl_->store && impl_->loadCoverage(campaign, error)) {
    impl_->coverageCache.base(campaign);
  }
}
Dashboard::~Dashboard() = default;

std::unique_ptr<Dashboard> Dashboard::create(std::unique_ptr<Store> store,
                                             DashboardSettings settings, std::string& error) {
  auto impl = std::make_unique<Impl>(std::move(store), std::move(settings));
  // On failure dashboardTimeZone has already set `error`, so create just returns nothing.
  auto zone = dashboardTimeZone(impl->settings.timeZone, error, impl->settings.zoneInfoFolder);
  if (!zone) {
    return nullptr;
  }
  impl->zone = std::move(*zone);
  std::string deviceKey;
  if (impl->store) {
    auto password = setUpAdminPassword(*impl->store, impl->settings.passwordFile,
                                       impl->settings.generatedPasswordFile,
                                       impl->settings.passwordHashIterations, error);
    // The key is read only once the password has been set up. A failure in either step leaves
    // `key` empty, and the single check below returns with that step's error. Reaching
    // password->writtenTo therefore implies the password exists.
    auto key = password ? deviceCookieKey(*impl->store, error) : std::nullopt;
    if (!key) {
      return nullptr;
    }
    impl->generatedFile = password->writtenTo;
    deviceKey = std::move(*key);
  } else if (!impl->settings.passwordFile.empty()) {
    error = "the dashboard cannot read this database";
    return nullptr;
  }
  impl->desk = std::make_unique<LoginDesk>(impl->settings, impl->store.get(), impl->zone,
                                           impl->sessions, std::move(deviceKey));
  return std::unique_ptr<Dashboard>(new Dashboard(std::move(impl)));
}

std::string Dashboard::generatedPasswordFile() const {
  return impl_->generatedFile;
}

bool Dashboard::reloadPasswordFile(std::string& message) {
  Impl& d = *impl_;
  // Having nothing to reload is not an error, so it returns true with an explanatory message.
  if (d.settings.passwordFile.empty() || !d.store) {
    message = "no admin password file to read again";
    return true;
  }
  bool changed = false;
  std::string error;
  // When the reload fails, the desk's cached credentials are left untouched and false is returned.
  if (!reloadAdminPasswordFile(*d.store, d.settings.passwordFile, d.settings.passwordHashIterations,
                               changed, error)) {
    message = "admin password not reloaded, the current one stays: " + error;
    return false;
  }
  // Remembered credentials are dropped after every successful read, even an unchanged one. An
  // audit entry is written only when the password really changed.
  d.desk->credentials().forget();
  if (changed) {
    d.audit.record(AuditKind::kAccountChange, "password file", "",
                   std::string("账号 ") + kAdminAccount + " 的密码由密码文件 " +
                       d.settings.passwordFile + " 更改");
  }
  message = changed ? "admin password changed from " + d.settings.passwordFile +
                          ": every session and remembered browser ends"
                    : "admin password file read again: unchanged";
  return true;
}

void Dashboard::install(Router& router) {
  Impl& d = *impl_;
  using Mode = Router::Mode;
  struct StaticFile {
    const char* path;
    std::string_view content;
    const char* type;
  };
  // The files are compiled-in text served without a session. `file` is captured by value because
  // the loop variable goes out of scope, and browsers may cache them for 300 seconds.
  for (const StaticFile file :
       {StaticFile{"/static/dashboard.js", kDashboardJs, "text/javascript; charset=utf-8"},
        StaticFile{"/static/dashboard.css", kDashboardCss, "text/css; charset=utf-8"}}) {
    router.add("GET", file.path, [file](const HttpRequest&, HttpResponse& res) {
      pageSecurityHeaders(res);
      res.setHeader("Cache-Control", "max-age=300");
      res.setContent(std::string(file.content), file.type);
    });
  }
  // Every other page reads the database or hashes a password: on a worker thread.
  router.add(
      "GET", "/login",
      [&d](const HttpRequest& req, HttpResponse& res) {
        pageSecurityHeaders(res);
        // Anyone already in, a district viewer too, goes to the overview.
        if (const auto view = d.desk->sessionOf(req); view && !view->mustChangePassword) {
          redirect(res, "/");
          return;
        }
        d.desk->loginForm(res, 200, {});
      },
      Mode::kBlocking);
  // Answered by the login's own threads (see LoginDesk), never by the pages' workers.
  router.addAsync("POST", "/login", [&d](HttpRequest req, Responder respond) {
    d.desk->login(std::move(req), std::move(respond));
  });
  router.add(
      "GET", "/password",
      [&d](const HttpRequest& req, HttpResponse& res) { d.desk->passwordForm(req, res); },
      Mode::kBlocking);
  // The current password is checked on the login's own threads, as a login's is.
  router.addAsync("POST", "/password", [&d](HttpRequest req, Responder respond) {
    d.desk->changePassword(std::move(req), std::move(respond));
  });
  router.add(
      "POST", "/logout", [&d](const HttpRequest& req, HttpResponse& res) { d.logout(req, res); },
      Mode::kBlocking);

  // The pages that district viewers share, each narrowed to the viewer's districts.
  auto shared = [&router, &d](const char* path, Impl::SharedPageHandler handler) {
    // Each shared page goes through d.sharedPage, which supplies the Access (csrf, districts), and
    // runs on a worker thread.
    router.add("GET", path, d.sharedPage(std::move(handler)), Mode::kBlocking);
  };
  using SharedIdHandler = std::function<void(std::int64_t id, const HttpRequest&, HttpResponse&,
                                             const Impl::Access& access)>;
  auto sharedIdPage = [&router, &d](const std::string& prefix, SharedIdHandler handler) {
    addIdRoute(router, prefix,
               d.sharedPage([prefix, handler](const HttpRequest& req, HttpResponse& res,
                                              const Impl::Access& access) {
                 // The id is whatever follows the prefix in the path, parsed with std::stoll.
                 handler(std::stoll(req.path.substr(prefix.size())), req, res, access);
               }));
  };
  shared("/", [&d](const HttpRequest&, HttpResponse& res, const Impl::Access& access) {
    const std::string& csrf = access.csrf;
    ReportSummary summary;
    std::string error;
    // A null lowDisk callback counts as not low.
    const bool lowDisk = d.settings.lowDisk && d.settings.lowDisk();
    std::optional<CoverageFigure> figure;
    // For district viewers, scopeOf fills the campaign and scope. When it fails, the handler
    // returns without writing anything else to `res`.
    if (access.districts) {
      // The district's figures: its names' summary rows, and its coverage from the cached base.
      CampaignData campaign;
      DistrictScope scope;
      if (!d.scopeOf(access, res, campaign, scope)) {
        return;
      }
      if (!d.store->summarizeSchools(scope.names, summary, error)) {
        d.failed(res, csrf, error);
        return;
      }
      // The coverage figure appears only when the viewer's districts have roster schools. It
      // counts the default window, which starts kCoverageDays - 1 days before today in the zone.
      if (!scope.base->schools.empty()) {
        const Coverage count = coverageOf(scope.base, {.sinceAt = d.windowStart(d.defaultSince())});
        figure = CoverageFigure{count.total.reported, count.total.schools, kCoverageDays};
      }
      html(res, 200,
           renderOverviewPage(summary, csrf, d.zone, d.settings.invitation, lowDisk, figure));
      return;
    }
    if (!d.store->summarize(summary, error)) {
      d.failed(res, csrf, error);
      return;
    }
    // With a roster, the coverage of the default window comes first.
    CampaignData campaign;
    if (!d.loadCoverage(campaign, error)) {
      d.failed(res, csrf, error);
      return;
    }
    // Without a roster there is nothing to count, so no coverage figure is shown.
    if (!campaign.roster.empty()) {
      // The counts depend only on the names last seen in the window: only those are matched.
      const CoverageCount count =
          countCoverage(campaign.roster, campaign.reported(), campaign.matcher(),
                        d.windowStart(d.defaultSince()));
      figure = CoverageFigure{count.reported, count.schools, kCoverageDays};
    }
    html(res, 200,
         renderOverviewPage(summary, csrf, d.zone, d.settings.invitation, lowDisk, figure));
  });
  shared("/reports", [&d](const HttpRequest& req, HttpResponse& res, const Impl::Access& access) {
    d.reports(req, res, access);
  });
  // One report, "/reports/ID".
  sharedIdPage("/reports/", [&d](std::int64_t id, const HttpRequest&, HttpResponse& res,
                                 const Impl::Access& access) {
    const std::string& csrf = access.csrf;
    StoredReport stored;
    bool found = false;
    std::string error;
    if (!d.store->getReport(id, stored, found, error)) {
      d.failed(res, csrf, error);
      return;
    }
    CampaignData campaign;
    // A report whose school name is outside the viewer's scope is answered exactly like a missing
    // one. The roster matching is loaded only for reports that exist.
    if (found && access.districts) {
      DistrictScope scope;
      if (!d.scopeOf(access, res, campaign, scope)) {
        return;
      }
      found = scope.hasName(stored.row.clientData.School);
    } else if (found && !loadRosterMatching(*d.store, campaign, error)) {
      d.failed(res, csrf, error);
      return;
    }
    if (!found) {
      d.notFound(res, csrf, "没有这份报告。");
      return;
    }
    // The matcher links the report to its roster school when its name matches one; otherwise the
    // page gets null.
    const SchoolMatcher matcher = campaign.matcher();
    const auto schoolId = matcher.match(stored.row.clientData.School);
    html(res, 200,
         renderReportPage(stored, csrf, d.zone, schoolId ? matcher.school(*schoolId) : nullptr));
  });
  shared("/schools", [&d](const HttpRequest& req, HttpResponse& res, const Impl::Access& access) {
    const std::string& csrf = access.csrf;
    SchoolsView view;
    view.pageSize = d.settings.pageSize;
    view.pageNumber = pageNumberOf(req);
    // Page numbers start at 1: page 3 with pageSize 50 gives offset 100.
    const std::size_t offset = (view.pageNumber - 1) * view.pageSize;
    std::string error;
    CampaignData campaign;
    if (access.districts) {
      DistrictScope scope;
      if (!d.scopeOf(access, res, campaign, scope)) {
        return;
      }
      if (!d.store->latestOfSchools(scope.names, offset, view.pageSize, view.schools, view.total,
                                    error)) {
        d.failed(res, csrf, error);
        return;
      }
    } else if (!d.store->latestPerSchool(offset, view.pageSize, view.schools, view.total, error) ||
               !loadRosterMatching(*d.store, campaign, error)) {
      d.failed(res, csrf, error);
      return;
    }
    // rosterIds runs parallel to view.schools, with 0 where a reported name matches no roster
    // school.
    if (!campaign.roster.empty()) {
      const SchoolMatcher matcher = campaign.matcher();
      for (const auto& school : view.schools) {
        view.rosterIds.push_back(matcher.match(school.latest.row.clientData.School).value_or(0));
      }
    }
    html(res, 200, renderSchoolsPage(view, csrf, d.zone));
  });
  shared("/export.csv",
         [&d](const HttpRequest& req, HttpResponse& res, const Impl::Access& access) {
           d.exportReports(req, res, access, true);
         });
  shared("/export.json",
         [&d](const HttpRequest& req, HttpResponse& res, const Impl::Access& access) {
           d.exportReports(req, res, access, false);
         });

  // The campaign: coverage of the roster in a window, the schools to phone, one school's history.
  shared("/coverage", [&d](const HttpRequest& req, HttpResponse& res, const Impl::Access& access) {
    CoverageView view;
    if (d.coverage(req, res, access, view)) {
      html(res, 200, renderCoveragePage(view, access.csrf, d.zone));
    }
  });
  shared("/coverage/missing.csv", [&d](const HttpRequest& req, HttpResponse& res,
                                       const Impl::Access& access) {
    CoverageView view;
    if (!d.coverage(req, res, access, view)) {
      return;
    }
    // The download carries every missing school, and the export record gets that full count, not
    // the 2000 listed on the page.
    res.addHeader("Content-Disposition", "attachment; filename=\"netcheck-missing-schools.csv\"");
    res.setContent(missingSchoolsCsv(view.coverage, d.zone), "text/csv; charset=utf-8");
    d.exported(req,
               "未上报学校 CSV（" + view.since + " 起" +
                   (view.district.empty() ? "" : "，" + view.district) + "）",
               view.coverage.missing.size());
  });
  // One roster school's history, "/schools/N".
  sharedIdPage("/schools/", [&d](std::int64_t id, const HttpRequest&, HttpResponse& res,
                                 const Impl::Access& access) {
    const std::string& csrf = access.csrf;
    CampaignData campaign;
    std::string error;
    if (!loadCampaign(*d.store, campaign, error)) {
      d.failed(res, csrf, error);
      return;
    }
    const SchoolMatcher matcher = campaign.matcher();
    const RosterSchool* found = matcher.school(id);
    // A school outside the viewer's districts is answered like one missing from the roster.
    if (found && access.districts &&
        std::find(access.districts->begin(), access.districts->end(), found->district) ==
            access.districts->end()) {
      found = nullptr;  // a school of another district
    }
    if (!found) {
      d.notFound(res, csrf, "名单上没有这所学校。");
      return;
    }
    SchoolHistoryView view;
    view.school = *found;
    view.names = namesOfSchool(campaign.reported(), matcher, id);
    // One more than is shown, so that the oldest shown still has one to compare with.
    if (!view.names.empty() &&
        !d.store->reportsOfSchools(view.names, kSchoolHistoryLimit + 1, view.reports, error)) {
      d.failed(res, csrf, error);
      return;
    }
    // Changes are computed over up to kSchoolHistoryLimit + 1 reports before trimming. With a
    // limit of 200, the 200th row shown is compared with the 201st, which is then dropped.
    view.changes = changesSincePrevious(view.reports);
    if (view.reports.size() > kSchoolHistoryLimit) {
      view.cut = true;
      view.reports.resize(kSchoolHistoryLimit);
      view.changes.resize(kSchoolHistoryLimit);
    }
    html(res, 200, renderSchoolHistoryPage(view, csrf, d.zone));
  });

  // The campaign's roster: upload and export, the matching switch, and the reported names that
  // match no roster school.
  installRosterRoutes(router);
  // The team's accounts and the audit trail, the administrators' alone.
  installAdminRoutes(router);
}

}  // namespace netcheck
