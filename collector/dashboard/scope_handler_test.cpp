// A district viewer's view of the dashboard over HTTP on 127.0.0.1, on both databases: against
// roster schools and reports in district A, district B and none, every route the dashboard serves
// shows a viewer of A only A's schools and reports, and answers 404 for everything else.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <map>
#include <set>

#include "collector/dashboard/password.h"
#include "collector/ingest/report_row.h"
#include "testing/collector/dashboard_session.h"
#include "testing/collector/pg_cluster.h"
#include "testing/collector/stored_report.h"
#include "testing/common/prerequisite.h"

namespace netcheck {
namespace {

constexpr const char* kViewerPassword = "城东 viewer 口令 7";

// What marks district B and the unmatched reports: none of it may reach a viewer of A.
const std::vector<std::string> kOutside = {"西一中学", "城西区", "无名学校", "移动", "教育网"};

// What the viewer of A sees on a route.
enum class Seen {
  kPublic,     // no session needed (static files, the login form)
  kOwn,        // the session's own: login, password change, logout
  kScoped,     // narrowed to the viewer's districts
  kAdminOnly,  // administrators' alone: 404 for a viewer
};

struct RouteCase {
  std::string method;
  std::string route;  // as the dashboard adds it
  Seen seen;
  // For kScoped: the request, and texts of A that it must show.
  std::string request{};
  std::vector<std::string> shows{};
};

// Every route of the dashboard, written once. The test fails when the dashboard has a route that
// is not here, so that a new page cannot be added without saying what a viewer sees of it.
const std::vector<RouteCase>& routeTable() {
  static const std::vector<RouteCase> table = {
      {"GET", "/static/dashboard.js", Seen::kPublic},
      {"GET", "/static/dashboard.css", Seen::kPublic},
      {"GET", "/login", Seen::kPublic},
      {"POST", "/login", Seen::kOwn},
      {"GET", "/password", Seen::kOwn},
      {"POST", "/password", Seen::kOwn},
      {"POST", "/logout", Seen::kOwn},
      {"GET", "/", Seen::kScoped, "/", {"id=\"report-count\">3<", "id=\"school-count\">2<"}},
      {"GET", "/reports", Seen::kScoped, "/reports", {"东一中学", "东二小学", "电信", "联通"}},
      {"GET", "/reports/*", Seen::kScoped, "(ids)"},
      {"GET", "/schools", Seen::kScoped, "/schools", {"东一中学", "东二小学"}},
      {"GET", "/schools/*", Seen::kScoped, "(ids)"},
      {"GET", "/export.csv", Seen::kScoped, "/export.csv", {"东一中学", "东二小学"}},
      {"GET", "/export.json", Seen::kScoped, "/export.json", {"东一中学", "东二小学"}},
      {"GET", "/coverage", Seen::kScoped, "/coverage", {"城东区", "东一中学", "东二小学"}},
      {"GET",
       "/coverage/missing.csv",
       Seen::kScoped,
       "/coverage/missing.csv?since=2999-01-01",
       {"城东区", "东一中学", "东二小学"}},
      {"GET", "/roster", Seen::kAdminOnly},
      {"POST", "/roster", Seen::kAdminOnly},
      {"POST", "/roster/rules", Seen::kAdminOnly},
      {"GET", "/roster/export.csv", Seen::kAdminOnly},
      {"GET", "/unmatched", Seen::kAdminOnly},
      {"POST", "/unmatched", Seen::kAdminOnly},
      {"GET", "/accounts", Seen::kAdminOnly},
      {"POST", "/accounts/add", Seen::kAdminOnly},
      {"POST", "/accounts/update", Seen::kAdminOnly},
      {"POST", "/accounts/disable", Seen::kAdminOnly},
      {"POST", "/accounts/reset", Seen::kAdminOnly},
      {"GET", "/audit", Seen::kAdminOnly},
      {"GET", "/audit/export.csv", Seen::kAdminOnly},
  };
  return table;
}

class ViewerScope : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string reason;
    const auto location = testing::freshStoreLocation(GetParam(), "scope", dir_.path(), reason);
    if (!location) {
      NETCHECK_MISSING_PREREQUISITE() << "PostgreSQL not available: " << reason;
    }
    std::string error;
    store_ = openStore(*location, error);
    ASSERT_TRUE(store_) << error;
    roster_ = {{.name = "东一中学", .district = "城东区", .code = "A1"},
               {.name = "东二小学", .district = "城东区", .code = "A2"},
               {.name = "西一中学", .district = "城西区", .code = "B1"}};
    ASSERT_TRUE(store_->replaceRoster(roster_, error)) << error;
    // An hour ago, so that every school with reports counts as reported in the default window.
    const std::string now = utcTimestampNow();
    const std::string at = now.substr(0, 11) + "00" + now.substr(13);
    struct Seed {
      std::string school, carriers;
      bool inA;
    };
    // 东二小学 reports under a name with a trailing space, which matching takes as the same.
    const std::vector<Seed> seeds = {{"东一中学", "电信", true},  {"西一中学", "移动", false},
                                     {"东二小学 ", "联通", true}, {"无名学校", "教育网", false},
                                     {"东一中学", "电信", true},  {"西一中学", "移动", false}};
    std::vector<ReportRow> rows;
    for (const auto& seed : seeds) {
      rows.push_back(storedReport(seed.school, at, seed.carriers));
    }
    std::vector<std::int64_t> ids;
    ASSERT_TRUE(store_->insert(rows, ids, error)) << error;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      (seeds[i].inA ? inside_ : outside_).push_back(ids[i]);
    }
    Account viewer{.name = "east",
                   .displayName = "城东老师",
                   .passwordHash = hashPassword(kViewerPassword, 1000),
                   .role = AccountRole::kViewer,
                   .districts = {"城东区"}};
    bool added = false;
    ASSERT_TRUE(store_->addAccount(viewer, added, error) && added) << error;
    ASSERT_NO_FATAL_FAILURE(dashboard_.start(*store_, dir_.path()));
    ASSERT_NO_FATAL_FAILURE(dashboard_.logIn("east", kViewerPassword, viewer_));
    viewerCsrf_ = DashboardSession::csrfIn(viewerGet("/")->body);
    ASSERT_EQ(viewerCsrf_.size(), 64U);
  }

  httplib::Result viewerGet(const std::string& path) {
    auto res = dashboard_.client().Get(path, viewer_);
    EXPECT_TRUE(res) << path;
    return res;
  }

  // The viewer's answer must show `shows` and nothing of B or the unmatched reports.
  void expectOnlyA(const std::string& path, const std::vector<std::string>& shows) {
    SCOPED_TRACE(path);
    const auto res = viewerGet(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    for (const auto& text : shows) {
      EXPECT_NE(res->body.find(text), std::string::npos) << "missing: " << text;
    }
    for (const auto& text : kOutside) {
      EXPECT_EQ(res->body.find(text), std::string::npos) << "shown: " << text;
    }
  }

  testing::TempDir dir_;
  std::unique_ptr<Store> store_;
  std::vector<RosterSchool> roster_;  // A1, A2, B1 with their ids
  std::vector<std::int64_t> inside_;  // report ids of A
  std::vector<std::int64_t> outside_;
  DashboardSession dashboard_;  // after the store: it stops first
  httplib::Headers viewer_;
  std::string viewerCsrf_;
};

TEST_P(ViewerScope, EveryRouteShowsTheViewerOnlyItsDistrict) {
  // The table and the dashboard's routes are the same set.
  std::set<std::pair<std::string, std::string>> listed;
  for (const auto& c : routeTable()) {
    listed.emplace(c.method, c.route);
  }
  const auto& installed = dashboard_.routes();
  for (const auto& route : installed) {
    EXPECT_TRUE(listed.count(route))
        << "a route missing from the table: " << route.first << " " << route.second;
  }
  EXPECT_EQ(listed.size(), std::set(installed.begin(), installed.end()).size());

  // What the administrator sees of B, so that its absence below means something.
  EXPECT_NE(dashboard_.get("/reports")->body.find("西一中学"), std::string::npos);
  EXPECT_NE(dashboard_.get("/coverage")->body.find("城西区"), std::string::npos);

  std::string error;
  for (const auto& c : routeTable()) {
    SCOPED_TRACE(c.method + " " + c.route);
    if (c.seen == Seen::kScoped && c.request != "(ids)") {
      expectOnlyA(c.request, c.shows);
    } else if (c.seen == Seen::kAdminOnly && c.method == "GET") {
      EXPECT_EQ(viewerGet(c.route)->status, 404);
    } else if (c.seen == Seen::kAdminOnly) {
      // With the session's own form token and fields that would change something.
      const auto res =
          dashboard_.client().Post(c.route, viewer_,
                                   httplib::Params{{"csrf", viewerCsrf_},
                                                   {"name", "西一中学"},
                                                   {"school", std::to_string(roster_[0].id)},
                                                   {"ignore_bracket", "1"}});
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 404);
    }
  }
  // A viewer already in is sent from the login form to its overview.
  EXPECT_EQ(viewerGet("/login")->status, 303);
  // Nothing changed: no alias, no setting, the same roster.
  std::vector<SchoolAlias> aliases;
  std::vector<RosterSchool> roster;
  std::optional<std::string> setting;
  ASSERT_TRUE(store_->listAliases(aliases, error)) << error;
  ASSERT_TRUE(store_->listRoster(roster, error)) << error;
  ASSERT_TRUE(store_->getSetting("roster_ignore_bracket", setting, error)) << error;
  EXPECT_TRUE(aliases.empty());
  EXPECT_EQ(roster.size(), roster_.size());
  EXPECT_FALSE(setting);

  // Every report id and roster school number around those there are, in each form the route takes
  // (leading zeros too): A's are shown, every other (B's, unmatched, none at all) is the same 404
  // as for one that does not exist.
  struct IdRoute {
    std::string prefix;
    std::vector<std::int64_t> inA;
  };
  std::vector<std::int64_t> schoolsOfA = {roster_[0].id, roster_[1].id};
  for (const IdRoute& route : {IdRoute{"/reports/", inside_}, IdRoute{"/schools/", schoolsOfA}}) {
    const std::string missing = viewerGet(route.prefix + "999999")->body;
    const std::int64_t last = std::max(outside_.back(), roster_.back().id) + 2;
    for (std::int64_t id = 0; id <= last; ++id) {
      const bool shown = std::count(route.inA.begin(), route.inA.end(), id) > 0;
      for (const std::string& form : {std::to_string(id), "00" + std::to_string(id)}) {
        SCOPED_TRACE(route.prefix + form);
        if (shown) {
          expectOnlyA(route.prefix + form, {});
        } else {
          const auto res = viewerGet(route.prefix + form);
          EXPECT_EQ(res->status, 404);
          EXPECT_EQ(res->body, missing);
        }
      }
    }
  }
  expectOnlyA("/schools/" + std::to_string(roster_[0].id), {"东一中学"});
  expectOnlyA("/schools/" + std::to_string(roster_[1].id), {"东二小学"});
}

// Filters that name another district, its schools or its carriers find nothing in the viewer's
// scope: the pages answer as for a filter that matches nothing, and show none of it.
TEST_P(ViewerScope, FiltersNamingAnotherDistrictFindNothing) {
  struct Case {
    std::string path;
    std::string empty;  // what the page shows when nothing matched
  };
  const std::vector<Case> cases = {
      {"/reports?school=西一", "id=\"match-count\">0<"},
      {"/reports?school=无名学校", "id=\"match-count\">0<"},
      {"/reports?school=中学&carrier=移动", "id=\"match-count\">0<"},
      {"/reports?carrier=教育网&page=2", "id=\"match-count\">0<"},
      {"/export.json?school=西一中学", "["},
      {"/export.csv?carrier=移动", "school"},
      {"/coverage?district=城西区", "城东区"},  // the district choices are the viewer's
      {"/coverage/missing.csv?district=城西区&since=2999-01-01", "区县"},
      {"/schools?page=2", "共 2 所学校"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto res = viewerGet(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find(c.empty), std::string::npos);
    for (const auto& text : kOutside) {
      // The filter's own text is shown back in its field; nothing else of it may appear.
      if (c.path.find(text) == std::string::npos) {
        EXPECT_EQ(res->body.find(text), std::string::npos) << "shown: " << text;
      }
    }
    EXPECT_EQ(res->body.find("东一中学"), std::string::npos);
  }
  // A part of a name inside the district still narrows within it.
  const auto narrowed = viewerGet("/reports?school=中学");
  EXPECT_NE(narrowed->body.find("id=\"match-count\">2<"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Stores, ViewerScope, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace netcheck
