#include "collector/dashboard/dashboard.h"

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
namespace {

constexpr const char* kHtmlType = "text/html; charset=utf-8";
// Rows fetched from the database per step of an export.
constexpr std::size_t kExportBatch = 500;

void redirect(HttpResponse& res, const std::string& to) {
  res.status = 303;
  res.setHeader("Location", to);
}

void html(HttpResponse& res, int status, std::string page) {
  res.status = status;
  res.setContent(std::move(page), kHtmlType);
}

ReportFilter filterFrom(const HttpRequest& req) {
  return {req.queryValue("school"), req.queryValue("carrier"), req.queryValue("flag"),
          req.queryValue("from"), req.queryValue("to")};
}

// The "page" query value, counting from 1; anything but a number from 1 to 1,000,000 is page 1.
std::size_t pageNumberOf(const HttpRequest& req) {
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
void addIdRoute(Router& router, const std::string& prefix, Router::Handler handler) {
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

}  // namespace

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
    audit.record(AuditKind::kExport, actorOf(req), req.clientAddress,
                 which + "：" + std::to_string(rows) + " 行");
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
      audit.record(AuditKind::kExport, actor, address, which + "：" + std::to_string(rows) + " 行");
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

Dashboard::Dashboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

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

void Dashboard::installRosterRoutes(Router& router) {
  Impl& d = *impl_;
  using Mode = Router::Mode;
  // A POST whose form came from one of this session's pages; any other answers 403, like logout.
  const auto refusedForm = [&d](HttpResponse& res, const std::string& sent,
                                const std::string& csrf) {
    if (sameSecret(sent, csrf)) {
      return false;
    }
    html(res, 403, renderMessagePage("请求被拒绝", "表单已过期，请刷新页面后重试。", csrf, d.zone));
    return true;
  };
  auto page = [&router, &d](const char* path, Impl::PageHandler handler) {
    router.add("GET", path, d.page(std::move(handler)), Mode::kBlocking);
  };
  auto post = [&router, &d](const char* path, Impl::PageHandler handler,
                            Router::BodyLimit limit = {}) {
    router.add("POST", path, d.page(std::move(handler)), Mode::kBlocking, std::move(limit));
  };

  page("/roster", [&d](const HttpRequest& req, HttpResponse& res, const std::string& csrf) {
    std::vector<RosterSchool> roster;
    std::optional<std::string> ignore;
    std::string error;
    if (!d.store->listRoster(roster, error) ||
        !d.store->getSetting(std::string(kIgnoreBracketSetting), ignore, error)) {
      d.failed(res, csrf, error);
      return;
    }
    RosterView view{roster.size(), countDistricts(roster), ignore.value_or("0") == "1", {}};
    if (const auto imported = parseSchoolId(req.queryValue("imported"))) {
      view.imported = static_cast<std::size_t>(*imported);
    }
    html(res, 200, renderRosterPage(view, csrf, d.zone));
  });

  // The upload: a logged-in administrator may send the largest roster file and its form; a body
  // over that is answered with a page that says so. Anyone else gets the server's default bound,
  // so that no unauthenticated client can make the server hold a large body.
  Router::BodyLimit upload;
  upload.bytes = kMaxRosterFileBytes + kRosterFormRoomBytes;
  upload.admits = [&d](const HttpRequest& head) { return d.desk->session(head, true).has_value(); };
  upload.tooLarge = [&d](const HttpRequest& head, HttpResponse& res) {
    pageSecurityHeaders(res);
    html(res, 413,
         renderRosterRefusedPage(
             {"文件超过 " + std::to_string(kMaxRosterFileBytes / (std::size_t{1024} * 1024)) +
              " MB，未读取。"},
             d.desk->session(head, true).value_or(std::string()), d.zone));
  };
  post(
      "/roster",
      [&d, refusedForm](const HttpRequest& req, HttpResponse& res, const std::string& csrf) {
        const auto parts = parseMultipart(req.header("Content-Type"), req.body);
        const MultipartPart* token = parts ? findPart(*parts, "csrf") : nullptr;
        if (refusedForm(res, token != nullptr ? token->body : std::string(), csrf)) {
          return;
        }
        const MultipartPart* file = findPart(*parts, "file");
        if (file == nullptr || (file->body.empty() && file->filename.value_or("").empty())) {
          html(res, 400, renderRosterRefusedPage({"没有选择名单文件。"}, csrf, d.zone));
          return;
        }
        RosterFile roster = parseRosterCsv(file->body);
        if (!roster.errors.empty()) {
          html(res, 400, renderRosterRefusedPage(roster.errors, csrf, d.zone));
          return;
        }
        std::string error;
        if (!d.store->replaceRoster(roster.schools, error)) {
          d.failed(res, csrf, error);
          return;
        }
        d.audit.record(AuditKind::kRosterImport, d.actorOf(req), req.clientAddress,
                       "导入名单 " + file->filename.value_or("") + "：" +
                           std::to_string(roster.schools.size()) + " 所学校，" +
                           std::to_string(countDistricts(roster.schools)) + " 个区县，SHA-256 " +
                           sha256Hex(file->body));
        logLine(LogPriority::kInfo,
                "roster imported: " + std::to_string(roster.schools.size()) + " schools");
        redirect(res, "/roster?imported=" + std::to_string(roster.schools.size()));
      },
      std::move(upload));

  post("/roster/rules",
       [&d, refusedForm](const HttpRequest& req, HttpResponse& res, const std::string& csrf) {
         const auto fields = req.form();
         if (refusedForm(res, pairValue(fields, "csrf"), csrf)) {
           return;
         }
         // The checkbox follows a hidden "0" of the same name: the last value is the choice.
         bool ignore = false;
         for (const auto& [name, sent] : fields) {
           if (name == "ignore_bracket") {
             ignore = sent == "1";
           }
         }
         const std::string value = ignore ? "1" : "0";
         std::string error;
         if (!d.store->putSetting(std::string(kIgnoreBracketSetting), value, error)) {
           d.failed(res, csrf, error);
           return;
         }
         d.audit.record(AuditKind::kSettingChange, d.actorOf(req), req.clientAddress,
                        std::string(kIgnoreBracketSetting) + " = " + value);
         redirect(res, "/roster");
       });

  page("/roster/export.csv",
       [&d](const HttpRequest& req, HttpResponse& res, const std::string& csrf) {
         std::vector<RosterSchool> roster;
         std::string error;
         if (!d.store->listRoster(roster, error)) {
           d.failed(res, csrf, error);
           return;
         }
         res.addHeader("Content-Disposition", "attachment; filename=\"netcheck-roster.csv\"");
         res.setContent(writeRosterCsv(roster), "text/csv; charset=utf-8");
         d.exported(req, "名单 CSV", roster.size());
       });

  page("/unmatched", [&d](const HttpRequest&, HttpResponse& res, const std::string& csrf) {
    CampaignData data;
    std::string error;
    if (!loadCampaign(*d.store, data, error)) {
      d.failed(res, csrf, error);
      return;
    }
    const SchoolMatcher matcher = data.matcher();
    UnmatchedView view;
    // The latest seen come first; only those shown get suggestions.
    auto list = unmatchedNames(
        data.reported(), matcher, kMaxUnmatchedShown,
        [&matcher](std::string_view name) { return matcher.closest(name, kUnmatchedSuggestions); });
    view.names = std::move(list.shown);
    view.total = list.total;
    view.rosterSchools = data.roster.size();
    html(res, 200, renderUnmatchedPage(view, matcher, csrf, d.zone));
  });

  post("/unmatched",
       [&d, refusedForm](const HttpRequest& req, HttpResponse& res, const std::string& csrf) {
         const auto fields = req.form();
         if (refusedForm(res, pairValue(fields, "csrf"), csrf)) {
           return;
         }
         const std::string name = pairValue(fields, "name");
         const std::string key = normalizeSchoolName(name);
         if (name.size() > kMaxAssignedNameBytes || key.empty()) {
           html(res, 400, renderMessagePage("无法指定", "学校名称为空或过长。", csrf, d.zone));
           return;
         }
         const auto id = parseSchoolId(trimAsciiSpace(pairValue(fields, "school")));
         std::vector<RosterSchool> roster;
         std::string error;
         if (!d.store->listRoster(roster, error)) {
           d.failed(res, csrf, error);
           return;
         }
         const bool listed = id && std::any_of(roster.begin(), roster.end(),
                                               [&](const RosterSchool& s) { return s.id == *id; });
         if (!listed) {
           html(res, 400,
                renderMessagePage(
                    "无法指定",
                    "名单中没有编号为 " + pairValue(fields, "school").substr(0, 20) + " 的学校。",
                    csrf, d.zone));
           return;
         }
         if (!d.store->putAlias({key, *id}, error)) {
           d.failed(res, csrf, error);
           return;
         }
         const auto school = std::find_if(roster.begin(), roster.end(),
                                          [&](const RosterSchool& s) { return s.id == *id; });
         d.audit.record(AuditKind::kAliasAssigned, d.actorOf(req), req.clientAddress,
                        "“" + name + "” → 学校 " + std::to_string(*id) + " " + school->name + "（" +
                            school->district + "）");
         redirect(res, "/unmatched");
       });
}

std::string Dashboard::generatedPasswordFile() const {
  return impl_->generatedFile;
}

bool Dashboard::reloadPasswordFile(std::string& message) {
  Impl& d = *impl_;
  if (d.settings.passwordFile.empty() || !d.store) {
    message = "no admin password file to read again";
    return true;
  }
  bool changed = false;
  std::string error;
  if (!reloadAdminPasswordFile(*d.store, d.settings.passwordFile, d.settings.passwordHashIterations,
                               changed, error)) {
    message = "admin password not reloaded, the current one stays: " + error;
    return false;
  }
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
    router.add("GET", path, d.sharedPage(std::move(handler)), Mode::kBlocking);
  };
  using SharedIdHandler = std::function<void(std::int64_t id, const HttpRequest&, HttpResponse&,
                                             const Impl::Access& access)>;
  auto sharedIdPage = [&router, &d](const std::string& prefix, SharedIdHandler handler) {
    addIdRoute(router, prefix,
               d.sharedPage([prefix, handler](const HttpRequest& req, HttpResponse& res,
                                              const Impl::Access& access) {
                 handler(std::stoll(req.path.substr(prefix.size())), req, res, access);
               }));
  };
  shared("/", [&d](const HttpRequest&, HttpResponse& res, const Impl::Access& access) {
    const std::string& csrf = access.csrf;
    ReportSummary summary;
    std::string error;
    const bool lowDisk = d.settings.lowDisk && d.settings.lowDisk();
    std::optional<CoverageFigure> figure;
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

void Dashboard::installAdminRoutes(Router& router) {
  Impl& d = *impl_;
  using Mode = Router::Mode;
  // The page, with whatever a form just did; a first password shown on it is never cached.
  const auto showAccounts = [&d](HttpResponse& res, int status, AccountsView view,
                                 const std::string& csrf) {
    std::string error;
    if (!d.store->listAccounts(view.accounts, error)) {
      d.failed(res, csrf, error);
      return;
    }
    res.setHeader("Cache-Control", "no-store");
    html(res, status, renderAccountsPage(view, csrf, d.zone));
  };
  router.add("GET", "/accounts",
             d.adminPage([showAccounts](const HttpRequest&, HttpResponse& res,
                                        const LoginDesk::SessionView& session) {
               showAccounts(res, 200, {}, session.csrf);
             }),
             Mode::kBlocking);
  for (const char* action : {"add", "update", "disable", "reset"}) {
    router.add("POST", std::string("/accounts/") + action,
               d.adminPage([&d, showAccounts, action](const HttpRequest& req, HttpResponse& res,
                                                      const LoginDesk::SessionView& session) {
                 AccountForm form{action, req.form(), session.account, req.clientAddress};
                 if (!sameSecret(pairValue(form.fields, "csrf"), session.csrf)) {
                   html(res, 403,
                        renderMessagePage("请求被拒绝", "表单已过期，请刷新页面后重试。",
                                          session.csrf, d.zone));
                   return;
                 }
                 AccountDesk desk{*d.store, d.audit, d.desk->credentials(),
                                  d.settings.passwordHashIterations};
                 AccountsView view;
                 std::string error;
                 const int status = applyAccountForm(desk, form, view, error);
                 if (status >= 500) {
                   d.failed(res, session.csrf, error);
                   return;
                 }
                 showAccounts(res, status, std::move(view), session.csrf);
               }),
               Mode::kBlocking);
  }

  const auto auditFilterOf = [](const HttpRequest& req) {
    AuditFilter filter{req.queryValue("actor"), req.queryValue("kind")};
    if (!parseAuditKind(filter.kind)) {
      filter.kind.clear();
    }
    return filter;
  };
  router.add("GET", "/audit",
             d.adminPage([&d, auditFilterOf](const HttpRequest& req, HttpResponse& res,
                                             const LoginDesk::SessionView& session) {
               AuditView view;
               view.filter = auditFilterOf(req);
               view.pageSize = d.settings.pageSize;
               view.pageNumber = pageNumberOf(req);
               std::string error;
               if (!d.store->findAudit(view.filter, 0, (view.pageNumber - 1) * view.pageSize,
                                       view.pageSize, view.page, error)) {
                 d.failed(res, session.csrf, error);
                 return;
               }
               html(res, 200, renderAuditPage(view, session.csrf, d.zone));
             }),
             Mode::kBlocking);
  // Read a batch at a time, each below the last one's oldest entry, so that an export holds one
  // batch in memory however long the trail is.
  router.add("GET", "/audit/export.csv",
             d.adminPage([&d, auditFilterOf](const HttpRequest& req, HttpResponse& res,
                                             const LoginDesk::SessionView& session) {
               const AuditFilter filter = auditFilterOf(req);
               auto batch = std::make_shared<AuditPage>();
               std::string error;
               if (!d.store->findAudit(filter, 0, 0, kExportBatch, *batch, error)) {
                 d.failed(res, session.csrf, error);
                 return;
               }
               res.addHeader("Content-Disposition", "attachment; filename=\"netcheck-audit.csv\"");
               res.setHeader("Content-Type", "text/csv; charset=utf-8");
               res.stream = [&d, filter, batch, actor = session.account,
                             address = req.clientAddress, rows = std::size_t{0},
                             started = false](std::string& out, bool& finished) mutable {
                 if (!started) {
                   out = std::string(kUtf8Bom) + auditCsvHeader();
                   started = true;
                 }
                 for (const auto& entry : batch->rows) {
                   appendAuditCsvRow(out, entry);
                 }
                 rows += batch->rows.size();
                 finished = batch->rows.size() < kExportBatch;
                 if (finished) {
                   d.audit.record(AuditKind::kExport, actor, address,
                                  "操作记录 CSV（" + auditFilterQuery(filter) + "）：" +
                                      std::to_string(rows) + " 行");
                   return true;
                 }
                 const std::int64_t below = batch->rows.back().id;
                 std::string problem;
                 if (!d.store->findAudit(filter, below, 0, kExportBatch, *batch, problem)) {
                   logLine(LogPriority::kError, "audit export failed: " + problem);
                   return false;
                 }
                 return true;
               };
             }),
             Mode::kBlocking);
}

}  // namespace netcheck
