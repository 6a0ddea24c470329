// The administrators' own pages over HTTP on 127.0.0.1, on both databases: the accounts page adds,
// changes, disables and resets accounts (a disabled or reset account's session ends at once, and
// on another instance within a second), every kind of change leaves exactly one audit entry naming
// who and from where, /audit reads and exports the trail, and a district viewer finds neither page.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "collector/dashboard/account_pages.h"
#include "collector/dashboard/accounts.h"
#include "collector/dashboard/audit_pages.h"
#include "collector/dashboard/audit_trail.h"
#include "collector/dashboard/password.h"
#include "collector/store/store.h"
#include "common/text/csv.h"
#include "testing/collector/dashboard_session.h"
#include "testing/collector/pg_cluster.h"
#include "testing/common/prerequisite.h"

namespace netcheck {
namespace {

// The viewer's own password after its first login; it has to pass the dashboard's strength check
// for the change in viewerSession to answer 303.
constexpr const char* kViewerPassword = "Kestrel-Harbor-5193-Quill";
// Separates the parts of the hand-built multipart body in the roster upload below, so it must not
// occur in the roster text.
constexpr const char* kBoundary = "----NetcheckFormBoundary7MA4YWxk";

// One more browser, logged in by name through the login form.
struct Visitor {
  httplib::Headers session;
  std::string location;  // where the login sent it

  bool login(httplib::Client& client, const std::string& name, const std::string& password) {
    // The login page is fetched first for its pre-login cookie and CSRF token, both of which the
    // POST must carry.
    auto form = client.Get("/login");
    if (!form) {
      return false;
    }
    const std::string loginCookie = form->get_header_value("Set-Cookie");
    // Only the cookie's name=value is sent back; the attributes after the first ';' are dropped.
    auto res = client.Post("/login", {{"Cookie", loginCookie.substr(0, loginCookie.find(';'))}},
                           httplib::Params{{"csrf", DashboardSession::csrfIn(form->body)},
                                           {"name", name},
                                           {"password", password}});
    if (!res) {
      return false;
    }
    location = res->get_header_value("Location");
    session.clear();
    // The answer may set several cookies; only nc_session is kept, and a failed login leaves
    // session empty.
    for (std::size_t i = 0; i < res->get_header_value_count("Set-Cookie"); ++i) {
      const std::string cookie = res->get_header_value("Set-Cookie", i);
      if (cookie.starts_with("nc_session=")) {
        session = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
      }
    }
    // A successful login is a 303 redirect that sets a session; location records whether it
    // pointed to /password or to /.
    return res->status == 303 && !session.empty();
  }
};

class AdminPages : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string reason;
    // Each run gets a fresh database of the parameter's kind; without a reachable PostgreSQL the
    // test is reported as missing a prerequisite instead of failing.
    const auto location = testing::freshStoreLocation(GetParam(), "admin", dir_.path(), reason);
    if (!location) {
      NETCHECK_MISSING_PREREQUISITE() << "PostgreSQL not available: " << reason;
    }
    store_ = openStore(*location, error_);
    ASSERT_TRUE(store_) << error_;
    ASSERT_NO_FATAL_FAILURE(dashboard_.start(*store_, dir_.path()));
  }

  // Every administrator POST carries the dashboard session's own token; a test that needs another
  // token calls dashboard_.post directly.
  httplib::Result post(const std::string& path, httplib::Params fields) {
    fields.emplace("csrf", dashboard_.csrf());
    return dashboard_.post(path, fields);
  }

  // Empty when the page holds no first password, which the tests use to check that a password is
  // not shown.
  static std::string firstPasswordIn(const std::string& page) {
    std::smatch match;
    std::regex_search(page, match, std::regex("id=\"first-password\">([A-Za-z0-9]+)<"));
    return match.size() > 1 ? match[1].str() : std::string();
  }

  // A default Account when the name is absent, with a failed lookup recorded as a test failure.
  Account account(const std::string& name) {
    std::optional<Account> found;
    EXPECT_TRUE(store_->getAccount(name, found, error_)) << error_;
    return found.value_or(Account{});
  }

  AuditPage trail(const AuditFilter& filter = {}) {
    AuditPage page;
    EXPECT_TRUE(store_->findAudit(filter, 0, 0, 1000, page, error_)) << error_;
    return page;
  }

  // Adds the viewer "east" of 东区 and logs it in with its own password; its session.
  httplib::Headers viewerSession() {
    // The first login is sent to /password because a new account must change its generated
    // password; after the change, logging in again lands on /.
    auto added = post("/accounts/add", {{"name", "east"},
                                        {"display_name", "东区 王老师"},
                                        {"role", "viewer"},
                                        {"districts", "东区"}});
    EXPECT_EQ(added->status, 200);
    const std::string first = firstPasswordIn(added->body);
    Visitor viewer;
    EXPECT_TRUE(viewer.login(dashboard_.anonymous(), "east", first));
    EXPECT_EQ(viewer.location, "/password");
    auto form = dashboard_.anonymous().Get("/password", viewer.session);
    auto changed =
        dashboard_.anonymous().Post("/password", viewer.session,
                                    httplib::Params{{"csrf", DashboardSession::csrfIn(form->body)},
                                                    {"current", first},
                                                    {"new", kViewerPassword},
                                                    {"repeat", kViewerPassword}});
    EXPECT_EQ(changed->status, 303) << changed->body;
    EXPECT_TRUE(viewer.login(dashboard_.anonymous(), "east", kViewerPassword));
    EXPECT_EQ(viewer.location, "/");
    return viewer.session;
  }

  testing::TempDir dir_;
  std::unique_ptr<Store> store_;
  DashboardSession dashboard_;  // after the store: it stops before the store closes
  std::string error_;
};

TEST_P(AdminPages, AddsChangesDisablesAndResetsAccounts) {
  // The display name holds < and > to check escaping on the listing, and the districts mix a
  // full-width comma, an ASCII comma, a repeat and a line break, which parseDistrictList reduces
  // to two districts.
  auto added = post("/accounts/add", {{"name", "north"},
                                      {"display_name", "北区 <李>"},
                                      {"role", "viewer"},
                                      {"districts", "北区，城北区, 北区\n"}});
  ASSERT_EQ(added->status, 200) << added->body;
  EXPECT_EQ(added->get_header_value("Cache-Control"), "no-store");
  const std::string first = firstPasswordIn(added->body);
  ASSERT_EQ(first.size(), 20U);
  auto north = account("north");
  EXPECT_TRUE(verifyPassword(first, north.passwordHash));
  EXPECT_TRUE(north.mustChangePassword);
  EXPECT_EQ(north.districts, (std::vector<std::string>{"北区", "城北区"}));
  EXPECT_EQ(north.displayName, "北区 <李>");
  // Listed, escaped, and the password is not shown again.
  const std::string page = dashboard_.get("/accounts")->body;
  EXPECT_NE(page.find("北区 &lt;李&gt;"), std::string::npos);
  // The password was only in the add form's answer; a fresh listing must not contain it.
  EXPECT_EQ(page.find(first), std::string::npos);
  EXPECT_EQ(firstPasswordIn(page), "");

  // An empty display name keeps the stored one, and switching to administrator drops the 北区 given
  // in the form.
  auto updated = post(
      "/accounts/update",
      {{"name", "north"}, {"display_name", ""}, {"role", "administrator"}, {"districts", "北区"}});
  ASSERT_EQ(updated->status, 200) << updated->body;
  north = account("north");
  EXPECT_EQ(north.role, AccountRole::kAdministrator);
  EXPECT_TRUE(north.districts.empty());  // an administrator sees every district
  EXPECT_EQ(north.displayName, "北区 <李>");

  // The viewer's session ends at once with a reset, and again with a disabling.
  const auto viewer = viewerSession();
  // /password stands for any page a logged-in session can reach: 200 while the session lives, 303
  // to /login once it has ended.
  ASSERT_EQ(dashboard_.anonymous().Get("/password", viewer)->status, 200);
  auto reset = post("/accounts/reset", {{"name", "east"}});
  ASSERT_EQ(reset->status, 200);
  const std::string again = firstPasswordIn(reset->body);
  EXPECT_TRUE(verifyPassword(again, account("east").passwordHash));
  EXPECT_TRUE(account("east").mustChangePassword);
  // The reset forgets the credentials on this instance, so the viewer's next request is already
  // refused.
  auto ended = dashboard_.anonymous().Get("/password", viewer);
  EXPECT_EQ(ended->status, 303);
  EXPECT_EQ(ended->get_header_value("Location"), "/login");

  // A new session made with the reset password is then ended by disabling, after which the same
  // password no longer logs in.
  Visitor back;
  ASSERT_TRUE(back.login(dashboard_.anonymous(), "east", again));
  ASSERT_EQ(dashboard_.anonymous().Get("/password", back.session)->status, 200);
  ASSERT_EQ(post("/accounts/disable", {{"name", "east"}})->status, 200);
  EXPECT_TRUE(account("east").disabled);
  EXPECT_EQ(dashboard_.anonymous().Get("/password", back.session)->status, 303);
  EXPECT_FALSE(back.login(dashboard_.anonymous(), "east", again));
}

// Each instance checks an account's generation in the database at least once a second.
TEST_P(AdminPages, ADisablingOnOneInstanceEndsTheSessionOnAnotherWithinASecond) {
  // The second instance shares the store but keeps its own cached credentials, which the disabling
  // on the first instance does not forget, so only the cache's age ends the session there.
  DashboardSession other;
  ASSERT_NO_FATAL_FAILURE(other.start(*store_, dir_.path()));
  auto added = post("/accounts/add", {{"name", "east"}, {"role", "viewer"}, {"districts", "东区"}});
  ASSERT_EQ(added->status, 200);
  Visitor viewer;
  ASSERT_TRUE(viewer.login(other.anonymous(), "east", firstPasswordIn(added->body)));
  ASSERT_EQ(other.anonymous().Get("/password", viewer.session)->status, 200);

  ASSERT_EQ(post("/accounts/disable", {{"name", "east"}})->status, 200);
  const auto disabled = std::chrono::steady_clock::now();
  int status = 200;
  // Polls every 50 ms for up to five seconds, stopping at the first status other than 200.
  while (status == 200 && std::chrono::steady_clock::now() - disabled < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = other.anonymous().Get("/password", viewer.session)->status;
  }
  EXPECT_EQ(status, 303);
  // A second, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - disabled, std::chrono::milliseconds(2500));
}

TEST_P(AdminPages, RefusesFormsThatCannotBeDoneAndChangesNothing) {
  // taken exists before the cases so that adding a used name has something to collide with; as an
  // administrator it needs no district.
  ASSERT_EQ(post("/accounts/add", {{"name", "taken"}, {"role", "administrator"}})->status, 200);
  struct Case {
    std::string path;
    httplib::Params fields;
    int status;
  };
  // Each case fails a different check of applyAccountForm: an invalid name, a viewer with no
  // district, an unknown role, a used name, a 300-byte district over kMaxDistrictBytes, admin made
  // a viewer, admin disabled, and update, disable or reset of a missing name.
  const std::vector<Case> cases = {
      {"/accounts/add", {{"name", "bad name"}, {"role", "viewer"}, {"districts", "东区"}}, 400},
      {"/accounts/add", {{"name", "x"}, {"role", "viewer"}}, 400},  // no district
      {"/accounts/add", {{"name", "x"}, {"role", "owner"}}, 400},
      {"/accounts/add", {{"name", "taken"}, {"role", "administrator"}}, 400},
      {"/accounts/add",
       {{"name", "x"}, {"role", "viewer"}, {"districts", std::string(300, 'a')}},
       400},
      {"/accounts/update", {{"name", "admin"}, {"role", "viewer"}, {"districts", "东区"}}, 400},
      {"/accounts/update", {{"name", "nobody"}, {"role", "administrator"}}, 400},
      {"/accounts/disable", {{"name", "admin"}}, 400},
      {"/accounts/disable", {{"name", "nobody"}}, 400},
      {"/accounts/reset", {{"name", "nobody"}}, 400},
  };
  const auto before = trail().total;
  for (const auto& c : cases) {
    const auto res = post(c.path, c.fields);
    EXPECT_EQ(res->status, c.status) << c.path << " " << c.fields.begin()->second;
    EXPECT_EQ(firstPasswordIn(res->body), "");
  }
  // A form of another page's session.
  EXPECT_EQ(
      dashboard_.post("/accounts/disable", httplib::Params{{"name", "taken"}, {"csrf", "0000"}})
          ->status,
      403);
  // Only admin and taken exist afterwards, so no refused add created an account, and taken stays
  // enabled after the form with a foreign token.
  std::vector<Account> accounts;
  ASSERT_TRUE(store_->listAccounts(accounts, error_)) << error_;
  EXPECT_EQ(accounts.size(), 2U);
  EXPECT_FALSE(account("taken").disabled);
  EXPECT_EQ(account("admin").role, AccountRole::kAdministrator);
  EXPECT_EQ(trail().total, before);
}

// A viewer gets 404, not 403, for the administrator pages, and the answers must not reveal the
// account list, checked here by the absence of the viewer's own name.
TEST_P(AdminPages, AViewerFindsNeitherPageNorItsForms) {
  const auto viewer = viewerSession();
  auto& client = dashboard_.anonymous();
  for (const char* path : {"/accounts", "/audit", "/audit/export.csv", "/audit?kind=login"}) {
    const auto res = client.Get(path, viewer);
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body.find("east"), std::string::npos) << path;
  }
  // A valid token from the viewer's own /password page, so the 404 below comes from the role and
  // not from a bad token.
  const std::string csrf = DashboardSession::csrfIn(client.Get("/password", viewer)->body);
  for (const char* path :
       {"/accounts/add", "/accounts/update", "/accounts/disable", "/accounts/reset"}) {
    const auto res = client.Post(
        path, viewer,
        httplib::Params{
            {"csrf", csrf}, {"name", "admin"}, {"role", "viewer"}, {"districts", "东区"}});
    EXPECT_EQ(res->status, 404) << path;
  }
  EXPECT_FALSE(account("admin").disabled);
  EXPECT_EQ(account("admin").role, AccountRole::kAdministrator);
  // Without a session: the login form.
  EXPECT_EQ(client.Get("/audit")->status, 303);
}

// Each change made through the dashboard adds exactly one entry, of its kind, naming the account
// that made it and the address it came from.
TEST_P(AdminPages, EachKindOfChangeLeavesOneEntryWithWhoAndWhere) {
  // Two schools in two districts; the second school has no code.
  const std::string roster = "学校,区县,代码\r\n一中,东区,A1\r\n二中,西区,\r\n";
  // One stored report whose school name matches no roster school, for the alias case to assign to
  // school 1.
  ReportRow row;
  row.clientData.School = "第一中学";
  row.receivedAt = "2026-03-02T01:30:00.000000Z";
  std::vector<std::int64_t> ids;
  ASSERT_TRUE(store_->insert(std::span<const ReportRow>(&row, 1), ids, error_)) << error_;
  // Posts the roster as multipart form data, with the CSRF token in one part and the CSV in a file
  // part.
  const auto upload = [this, &roster] {
    const std::string b = kBoundary;
    const std::string body = "--" + b +
                             "\r\nContent-Disposition: form-data; name=\"csrf\"\r\n\r\n" +
                             dashboard_.csrf() + "\r\n--" + b +
                             "\r\nContent-Disposition: form-data; name=\"file\"; "
                             "filename=\"名单.csv\"\r\nContent-Type: text/csv\r\n\r\n" +
                             roster + "\r\n--" + b + "--\r\n";
    EXPECT_EQ(dashboard_.post("/roster", body, "multipart/form-data; boundary=" + b)->status, 303);
  };
  const auto get = [this](const std::string& path) {
    return [this, path] { EXPECT_EQ(dashboard_.get(path)->status, 200) << path; };
  };
  struct Case {
    std::string what;
    std::function<void()> change;
    AuditKind kind;
    std::string detail;  // a part of the entry's detail
  };
  // The cases run in order: the alias case needs the roster imported by the first, and the export
  // cases count rows of the report and roster stored above.
  const std::vector<Case> cases = {
      {"roster import", upload, AuditKind::kRosterImport,
       "2 所学校，2 个区县，SHA-256 " + sha256Hex(roster)},
      {"alias",
       [this] {
         EXPECT_EQ(post("/unmatched", {{"name", "第一中学"}, {"school", "1"}})->status, 303);
       },
       AuditKind::kAliasAssigned, "“第一中学” → 学校 1 一中（东区）"},
      {"setting",
       [this] {
         EXPECT_EQ(post("/roster/rules", {{"ignore_bracket", "1"}})->status, 303);
       },
       AuditKind::kSettingChange, "= 1"},
      {"account",
       [this] {
         EXPECT_EQ(post("/accounts/add", {{"name", "boss"}, {"role", "administrator"}})->status,
                   200);
       },
       AuditKind::kAccountChange, "添加账号 boss"},
      {"reports CSV", get("/export.csv?school=%E4%B8%80"), AuditKind::kExport, "：1 行"},
      {"reports JSON", get("/export.json"), AuditKind::kExport, "报告 JSON：1 行"},
      {"roster CSV", get("/roster/export.csv"), AuditKind::kExport, "名单 CSV：2 行"},
      {"missing CSV", get("/coverage/missing.csv?since=2026-03-01"), AuditKind::kExport,
       "未上报学校 CSV"},
      {"audit CSV", get("/audit/export.csv"), AuditKind::kExport, "操作记录 CSV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each change must add exactly one entry; rows.front() is taken as the newest, the order the
    // audit page test checks.
    const auto before = trail().total;
    c.change();
    const auto after = trail();
    ASSERT_EQ(after.total, before + 1);
    const AuditEntry& entry = after.rows.front();
    EXPECT_EQ(entry.kind, c.kind);
    EXPECT_EQ(entry.actor, "admin");
    EXPECT_EQ(entry.address, "127.0.0.1");
    EXPECT_NE(entry.detail.find(c.detail), std::string::npos) << entry.detail;
  }
  // The session's own login was recorded when it began; failed logins are counted per minute
  // under the account's name, or "unknown" for a name that is no account.
  EXPECT_EQ(trail({.actor = "admin", .kind = "login"}).total, 1);
  for (const auto& [name, password] :
       {std::pair{"admin", "wrong"}, {"no-such-name", "wrong"}, {"admin", "wrong again"}}) {
    Visitor guess;
    EXPECT_FALSE(guess.login(dashboard_.anonymous(), name, password));
  }
  const auto failed = trail({.kind = "login-failed"});
  ASSERT_LE(failed.rows.size(), 3U);  // a minute may turn between the two guesses at admin
  // Failed logins are merged into one row per account, address and minute, so times is summed
  // instead of counting rows: two wrong passwords for admin and one unknown name.
  std::int64_t atAdmin = 0;
  std::int64_t atUnknown = 0;
  for (const auto& entry : failed.rows) {
    EXPECT_EQ(entry.address, "127.0.0.1");
    (entry.actor == "admin" ? atAdmin : atUnknown) += entry.times;
    EXPECT_TRUE(entry.actor == "admin" || entry.actor == "unknown") << entry.actor;
  }
  EXPECT_EQ(atAdmin, 2);
  EXPECT_EQ(atUnknown, 1);
}

TEST_P(AdminPages, TheAuditPageFiltersByPersonAndKindAndExportsCsv) {
  for (int i = 0; i < 3; ++i) {
    // Each detail holds a spreadsheet formula and HTML, to check escaping on the page and
    // neutralising in the CSV.
    ASSERT_TRUE(store_->recordAudit({.actor = "boss",
                                     .address = "192.0.2.9",
                                     .kind = AuditKind::kSettingChange,
                                     .detail = "=cmd|' /C calc'!A0 <b>" + std::to_string(i)},
                                    error_))
        << error_;
  }
  const std::string all = dashboard_.get("/audit")->body;
  EXPECT_NE(all.find("id=\"audit-total\">4<"), std::string::npos);  // with admin's login
  EXPECT_NE(all.find("&lt;b&gt;2"), std::string::npos);
  EXPECT_LT(all.find("&lt;b&gt;2"), all.find("&lt;b&gt;1"));  // newest first
  // Filters combine: boss has three setting entries, admin none.
  EXPECT_NE(dashboard_.get("/audit?actor=boss&kind=setting")->body.find("id=\"audit-total\">3<"),
            std::string::npos);
  EXPECT_NE(dashboard_.get("/audit?actor=admin&kind=setting")->body.find("id=\"audit-total\">0<"),
            std::string::npos);

  auto csv = dashboard_.get("/audit/export.csv?actor=boss");
  ASSERT_EQ(csv->status, 200);
  EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  const std::string text = csv->body;
  EXPECT_TRUE(text.starts_with(std::string(kUtf8Bom) + auditCsvHeader())) << text;
  // Four lines: the header and boss's three entries, with admin's login filtered out.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  // A formula typed by someone else is kept as text.
  EXPECT_NE(text.find(",\"'=cmd|' /C calc'!A0 <b>2\","), std::string::npos) << text;
  // Nothing on the page changes the trail.
  EXPECT_EQ(dashboard_.get("/audit")->body.find("method=\"post\" action=\"/audit"),
            std::string::npos);
}

// Every test runs once per store and is named by the parameter.
INSTANTIATE_TEST_SUITE_P(Stores, AdminPages, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace netcheck
