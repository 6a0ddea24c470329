// The dashboard's handlers over HTTP on 127.0.0.1: access control, login, logout, session expiry,
// CSRF, filters, pages and both exports.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "collector/dashboard/dashboard.h"
#include "collector/dashboard/export.h"
#include "collector/http/http_server.h"
#include "common/netaddr/cidr.h"
#include "testing/collector/processes.h"

namespace netcheck {
namespace {

constexpr const char* kPassword = "correct horse 电池";
const std::string kScriptSchool = "<script>alert(1)</script>";

// RFC 4180 fields, quoted or not, rows ending in CRLF.
std::vector<std::vector<std::string>> parseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The reference is taken again on each character because opening a new field or row can
    // reallocate the vectors and leave an older reference dangling.
    auto& fieldText = rows.back().back();
    if (quoted) {
      // Inside quotes, a doubled quote stands for one literal quote, and the index skips the
      // second one.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        fieldText += '"';
        ++i;
      } else if (c == '"') {
        // A lone quote closes the quoted part; any text after it, before the next comma, is
        // appended to the same field unquoted.
        quoted = false;
      } else {
        fieldText += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().emplace_back();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      rows.emplace_back(1);
    } else {
      fieldText += c;
    }
  }
  // Drops the empty row that a trailing CRLF leaves behind, so empty input yields no rows. A real
  // last row of one empty field with no CRLF is dropped too.
  if (rows.back().size() == 1 && rows.back()[0].empty()) {
    rows.pop_back();
  }
  return rows;
}

// Each test first adjusts settings_, trustedProxies_ or the store, then calls start(), which
// builds the dashboard and server from them. The dashboard's clock reads now_, so a test moves
// time by adding to now_.
class DashboardHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // Each test gets a fresh database in its own temporary directory.
    reports_ = openSqliteStore(dir_.path() + "/reports.db", error);
    ASSERT_TRUE(reports_) << error;
    const std::string passwordFile = dir_.path() + "/password";
    // The file ends in a newline, yet login() expects 303 for kPassword, so that newline must not
    // count as part of the password.
    testing::writePrivateFile(passwordFile, std::string(kPassword) + "\n");
    settings_.passwordFile = passwordFile;
    settings_.passwordHashIterations = 1000;
    // With two reports a page, the five reports of the filter test make exactly three pages.
    settings_.pageSize = 2;
    // The clock captures `this`, so later changes to now_ reach the dashboard. now_ starts at the
    // steady clock's epoch; only its moves matter.
    settings_.clock = [this] { return now_; };
  }

  // Must run after the settings are final. It opens a new reader on each call, so the zone test
  // can rebuild the dashboard with another zone after TearDown.
  void start() {
    std::string error;
    dashboard_ = Dashboard::create(reports_->openReader(error), settings_, error);
    ASSERT_TRUE(dashboard_) << error;
    Router router;
    dashboard_->install(router);
    HttpServerOptions options;
    options.workers = 2;
    options.trustedProxies = trustedProxies_;
    http_ = HttpServer::start(options, std::move(router), error);
    ASSERT_TRUE(http_) << error;
    port_ = http_->port();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  }

  // Stops new connections and waits up to 5 s for requests in flight before the server is
  // destroyed. Resetting http_ lets the zone test call this between cases and gtest call it again;
  // with no server, it does nothing.
  void TearDown() override {
    if (http_) {
      http_->stopAccepting();
      http_->waitIdle(std::chrono::seconds(5));
      http_.reset();
    }
  }

  // Each pair is a school and a comma-separated carrier list. All rows share one set of client
  // data and one receivedAt, and the tests take ids as 1, 2, … in the order given; for example,
  // /reports/3 is the third pair.
  void addReports(std::vector<std::pair<std::string, std::string>> schoolAndCarriers,
                  const std::string& receivedAt = "2024-03-01T08:00:00.000000Z") {
    std::vector<ReportRow> rows;
    for (const auto& [school, carriers] : schoolAndCarriers) {
      ReportRow row;
      row.clientData = {.School = school,
                        .LocalIP = "192.168.1.2",
                        .PublicIP = "203.0.113.7",
                        .ConfiguredDNS = "192.168.1.1",
                        .InterfacesInfo = "en0|192.168.1.2|192.168.1.1",
                        .Routes = "Routing tables\n",
                        .OutboundIF = "en0 (192.168.1.2)",
                        .C4Result = "218.0.0.189 (电信)"};
      row.receivedAt = receivedAt;
      row.analysis.dnsCarriers = carriers;
      // A report with no carriers is marked routes-missing, so that flag filter matches only the
      // empty-carrier rows.
      row.analysis.routesMissing = carriers.empty();
      rows.push_back(row);
    }
    std::vector<std::int64_t> ids;
    std::string error;
    // An ASSERT in a void helper returns from the helper only; the test itself goes on running.
    ASSERT_TRUE(reports_->insert(rows, ids, error)) << error;
  }

  // Returns the first Set-Cookie header that begins with `name=`, or empty when there is none. A
  // prefixed name such as __Host-nc_session never matches nc_session. `res` must be non-null,
  // since it is used without a check.
  static std::string setCookie(const httplib::Result& res, const std::string& name) {
    for (std::size_t i = 0; i < res->get_header_value_count("Set-Cookie"); ++i) {
      const std::string value = res->get_header_value("Set-Cookie", i);
      if (value.starts_with(name + "=")) {
        return value;
      }
    }
    return {};
  }

  // Returns the text between the first '=' and the first ';'. For example, "nc_session=abc;
  // Path=/" gives "abc". With no ';', find returns npos and the substring runs to the end; empty
  // input gives an empty string.
  static std::string cookieValue(const std::string& setCookieText) {
    const auto eq = setCookieText.find('=');
    return setCookieText.substr(eq + 1, setCookieText.find(';') - eq - 1);
  }

  // Returns the value of the first hidden field named csrf with a lowercase hex value, or empty
  // when the page has none.
  static std::string hiddenCsrf(const std::string& page) {
    std::smatch match;
    std::regex_search(page, match, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\""));
    return match.size() > 1 ? match[1].str() : std::string();
  }

  // Posts the login form as a browser would; the reply.
  httplib::Result postLogin(const std::string& password, bool withToken = true) {
    // Fetches the form first, so the POST carries both its hidden token and the nc_login cookie it
    // was issued with. withToken=false sends an empty token instead.
    auto form = client_->Get("/login");
    EXPECT_EQ(form->status, 200);
    const std::string token = hiddenCsrf(form->body);
    // Only nc_login is sent, never session_, so the POST comes from a logged-out browser.
    httplib::Headers headers = {{"Cookie", "nc_login=" + cookieValue(setCookie(form, "nc_login"))}};
    if (!forwardedFor_.empty()) {
      headers.emplace("X-Forwarded-For", forwardedFor_);
    }
    return client_->Post("/login", headers,
                         httplib::Params{{"csrf", withToken ? token : ""}, {"password", password}});
  }

  // Logs in; the session cookie header value.
  std::string login() {
    auto res = postLogin(kPassword);
    EXPECT_EQ(res->status, 303);
    const std::string value = cookieValue(setCookie(res, "nc_session"));
    EXPECT_FALSE(value.empty());
    session_ = {{"Cookie", "nc_session=" + value}};
    return value;
  }

  // Sends whatever session_ holds, so replacing or clearing it changes who is asking.
  httplib::Result get(const std::string& path) { return client_->Get(path, session_); }

  testing::TempDir dir_;
  std::unique_ptr<Store> reports_;
  DashboardSettings settings_;
  std::chrono::steady_clock::time_point now_{};
  std::unique_ptr<Dashboard> dashboard_;
  std::unique_ptr<HttpServer> http_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
  httplib::Headers session_;
  std::vector<Cidr> trustedProxies_;
  std::string forwardedFor_;  // sent with each login when set
};

TEST_F(DashboardHandlers, EveryPageNeedsALoginButTheStaticFiles) {
  // Without a cookie, every data page redirects to /login, even with a query string.
  start();
  for (const char* path : {"/", "/reports", "/reports/1", "/schools", "/export.csv", "/export.json",
                           "/reports?school=x"}) {
    auto res = client_->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 303) << path;
    EXPECT_EQ(res->get_header_value("Location"), "/login") << path;
  }
  // A made-up session is no session.
  session_ = {{"Cookie", "nc_session=" + std::string(64, 'a')}};
  // A well-formed 64-character value that was never issued is still refused.
  EXPECT_EQ(get("/")->status, 303);
  // The static files and the login page answer without a session, and each carries a policy that
  // allows scripts only from the site itself and never inline.
  for (const char* path : {"/static/dashboard.js", "/static/dashboard.css", "/login"}) {
    auto res = client_->Get(path);
    EXPECT_EQ(res->status, 200) << path;
    const std::string csp = res->get_header_value("Content-Security-Policy");
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
  }
}

TEST_F(DashboardHandlers, LoginSetsAStrictHttpOnlyCookieOnlyForTheRightPassword) {
  start();
  auto wrong = postLogin("wrong");
  EXPECT_EQ(wrong->status, 401);
  EXPECT_TRUE(setCookie(wrong, "nc_session").empty());
  // A wrong password yields 401, no session cookie, and the error text on the page.
  EXPECT_NE(wrong->body.find("密码错误"), std::string::npos);

  // The right password with an empty token is refused with 403 and gets no cookie.
  auto noToken = postLogin(kPassword, false);
  EXPECT_EQ(noToken->status, 403);
  EXPECT_TRUE(setCookie(noToken, "nc_session").empty());

  auto right = postLogin(kPassword);
  EXPECT_EQ(right->status, 303);
  EXPECT_EQ(right->get_header_value("Location"), "/");
  const std::string cookie = setCookie(right, "nc_session");
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos);
  EXPECT_NE(cookie.find("; Path=/"), std::string::npos);
  // The cookie has no Secure attribute because settings_.https is left false in this test.
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);  // plain HTTP here
  session_ = {{"Cookie", "nc_session=" + cookieValue(cookie)}};
  EXPECT_EQ(get("/")->status, 200);
  // A logged-in visitor who opens /login is sent away.
  EXPECT_EQ(get("/login")->status, 303);  // already logged in
}

TEST_F(DashboardHandlers, OverHttpsCookiesAreSecureAndTheSessionOneHostOnly) {
  // With https set, the session cookie takes the __Host- name; it must carry Secure and a path of
  // exactly "/", and no Domain.
  settings_.https = true;
  start();
  auto right = postLogin(kPassword);
  const std::string cookie = setCookie(right, "__Host-nc_session");
  EXPECT_NE(cookie.find("; Secure"), std::string::npos) << cookie;
  // The ';' after "Path=/" shows that the path is exactly "/" and is followed by more attributes.
  EXPECT_NE(cookie.find("; Path=/;"), std::string::npos) << cookie;  // as __Host- requires
  EXPECT_EQ(cookie.find("Domain"), std::string::npos) << cookie;
  EXPECT_TRUE(setCookie(right, "nc_session").empty());
  // The prefixed cookie is the session; the plain name is not read.
  session_ = {{"Cookie", "nc_session=" + cookieValue(cookie)}};
  EXPECT_EQ(get("/")->status, 303);
  session_ = {{"Cookie", "__Host-nc_session=" + cookieValue(cookie)}};
  EXPECT_EQ(get("/")->status, 200);
}

TEST_F(DashboardHandlers, FailedLoginsDelayTheNextAttemptButNeverLockOut) {
  // Trace with a 1 s first wait: at t=0 guess 1 is free and guess 2 fails, starting a 1 s wait, so
  // the right password at t=0 gets 429. At t=1, guess 3 fails and the wait doubles to 2 s, until
  // t=3. At t=2 it is still refused, and at t=3 the login succeeds.
  settings_.loginThrottle.firstWait = std::chrono::seconds(1);
  start();
  EXPECT_EQ(postLogin("guess 1")->status, 401);  // a typing mistake costs nothing
  EXPECT_EQ(postLogin("guess 2")->status, 401);
  // Within the wait even the right password is not checked, and no cookie is set.
  auto refused = postLogin(kPassword);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->get_header_value("Retry-After"), "1");
  EXPECT_TRUE(setCookie(refused, "nc_session").empty());
  now_ += std::chrono::seconds(1);
  EXPECT_EQ(postLogin("guess 3")->status, 401);
  now_ += std::chrono::seconds(1);
  EXPECT_EQ(postLogin(kPassword)->status, 429);  // the wait doubled to 2 s
  now_ += std::chrono::seconds(1);
  auto in = postLogin(kPassword);
  EXPECT_EQ(in->status, 303);
  EXPECT_FALSE(setCookie(in, "nc_session").empty());
}

// Guesses from 100 addresses of one IPv6 /64, relayed by a trusted proxy, share one wait; another
// /64 has its own.
TEST_F(DashboardHandlers, AddressesOfOneIpv6Slash64ShareOneLoginBudget) {
  // now_ does not move until the end, so the 10 s wait stays in force through the whole loop.
  settings_.loginThrottle.firstWait = std::chrono::seconds(10);
  trustedProxies_ = {*parseCidr("127.0.0.1")};
  start();
  const auto from = [this](const std::string& address, const std::string& password) {
    forwardedFor_ = address;
    return postLogin(password)->status;
  };
  EXPECT_EQ(from("2001:db8:1:2::1", "guess"), 401);  // the free one
  // The second failure starts the wait for the whole 2001:db8:1:2::/64, not just for this address.
  EXPECT_EQ(from("2001:db8:1:2::2", "guess"), 401);
  for (int i = 3; i <= 100; ++i) {
    std::ostringstream address;
    // Only the fifth group and the last group change, so every address stays in the same /64. For
    // example, i=3 gives 3×7919=23757=0x5ccd, which is "2001:db8:1:2:5ccd::3".
    address << "2001:db8:1:2:" << std::hex << (i * 7919) % 0x10000 << "::" << i;
    EXPECT_EQ(from(address.str(), "guess"), 429) << address.str();
  }
  EXPECT_EQ(from("[2001:db8:1:2:ffff::1]:50123", kPassword), 429);  // also as ip:port
  EXPECT_EQ(from("2001:db8:1:3::1", "guess"), 401);                 // the next /64
  now_ += std::chrono::seconds(10);
  // Once the 10 s wait has passed, a different address of the same /64 logs in.
  EXPECT_EQ(from("2001:db8:1:2::99", kPassword), 303);
}

TEST_F(DashboardHandlers, LogoutNeedsTheSessionsCsrfTokenAndEndsTheSession) {
  start();
  login();
  auto page = get("/");
  const std::string csrf = hiddenCsrf(page->body);
  // The token is 64 lowercase hex characters.
  ASSERT_EQ(csrf.size(), 64U);

  // Three tokens are each refused: an empty one, a right-length wrong one, and the real token
  // without its first character.
  for (const std::string& token : {std::string(), std::string(64, '0'), csrf.substr(1)}) {
    auto refused = client_->Post("/logout", session_, httplib::Params{{"csrf", token}});
    EXPECT_EQ(refused->status, 403) << token;
  }
  EXPECT_EQ(get("/")->status, 200);  // still logged in

  auto done = client_->Post("/logout", session_, httplib::Params{{"csrf", csrf}});
  EXPECT_EQ(done->status, 303);
  // Max-Age=0 expires the cookie in the browser. The next request still sends the old value and is
  // refused, so the session has ended on the server as well.
  EXPECT_NE(setCookie(done, "nc_session").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(get("/")->status, 303);  // the old cookie no longer works
}

TEST_F(DashboardHandlers, SessionsExpireWhenIdle) {
  // The second request comes 58 minutes after login yet is still served; only 30 minutes with no
  // request ends the session.
  settings_.sessionIdle = std::chrono::minutes(30);
  start();
  login();
  now_ += std::chrono::minutes(29);
  EXPECT_EQ(get("/")->status, 200);
  now_ += std::chrono::minutes(29);
  EXPECT_EQ(get("/")->status, 200);  // the last request started the idle time over
  now_ += std::chrono::minutes(30);
  auto expired = get("/");
  EXPECT_EQ(expired->status, 303);
  EXPECT_EQ(expired->get_header_value("Location"), "/login");
}

TEST_F(DashboardHandlers, FiltersAndPagesNarrowTheTable) {
  // These get ids 1 to 5, and only the fourth has no carrier.
  addReports({{"第一中学", "电信"},
              {"第二中学", "联通"},
              {kScriptSchool, "电信,联通"},
              {"第一中学", ""},
              {"第三中学", "电信"}});
  start();
  login();
  // Returns the status and the number in the match-count element, or -1 when the page has no such
  // element.
  auto count = [&](const std::string& query) {
    auto res = get("/reports" + query);
    std::smatch match;
    std::regex_search(res->body, match, std::regex("id=\"match-count\">(\\d+)<"));
    return std::make_pair(res->status, match.size() > 1 ? std::stoi(match[1]) : -1);
  };
  using R = std::pair<int, int>;
  EXPECT_EQ(count(""), R(200, 5));
  EXPECT_EQ(count("?school=%E7%AC%AC%E4%B8%80"), R(200, 2));   // 第一
  EXPECT_EQ(count("?carrier=%E8%81%94%E9%80%9A"), R(200, 2));  // 联通
  EXPECT_EQ(count("?flag=routes_missing"), R(200, 1));
  // 08:00 UTC is 16:00 in the default Shanghai zone, so all five reports fall on that local day.
  EXPECT_EQ(count("?from=2024-03-01&to=2024-03-01"), R(200, 5));
  EXPECT_EQ(count("?to=2024-02-29"), R(200, 0));
  // A value written like SQL is matched as plain text and finds nothing.
  EXPECT_EQ(count("?school=%27%20OR%201%3D1%20--"), R(200, 0));
  EXPECT_EQ(count("?flag=id"), R(400, 5));  // refused, shown unfiltered with the reason
  EXPECT_EQ(count("?from=yesterday"), R(400, 5));

  // Two a page, newest first; page links keep the filter.
  auto first = get("/reports");
  EXPECT_NE(first->body.find("第三中学"), std::string::npos);
  EXPECT_NE(first->body.find("第 1 / 3 页"), std::string::npos);
  EXPECT_NE(first->body.find("href=\"/reports?page=2\""), std::string::npos);
  auto last = get("/reports?page=3");
  EXPECT_NE(last->body.find("第 3 / 3 页"), std::string::npos);
  EXPECT_NE(last->body.find(">第一中学</a>"), std::string::npos);
  EXPECT_EQ(last->body.find("第三中学"), std::string::npos);
  auto filtered = get("/reports?carrier=%E7%94%B5%E4%BF%A1");
  // Inside the href attribute, the '&' joining the filter and the page number is escaped as &amp;.
  EXPECT_NE(filtered->body.find("href=\"/reports?carrier=%E7%94%B5%E4%BF%A1&amp;page=2\""),
            std::string::npos);
  // A non-numeric page number falls back to page 1 rather than an error.
  EXPECT_EQ(get("/reports?page=abc")->status, 200);

  // The hostile name is text in the table, the report page and the schools page.
  for (const char* path : {"/reports", "/reports?page=2", "/reports/3", "/schools"}) {
    auto res = get(path);
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->body.find(kScriptSchool), std::string::npos) << path;
  }
  EXPECT_NE(get("/reports/3")->body.find("&lt;script&gt;alert(1)&lt;/script&gt;"),
            std::string::npos);
  EXPECT_EQ(get("/reports/99")->status, 404);
}

// Stored times are UTC; every page shows them, and counts and filters days, in the chosen zone,
// China Standard Time unless told otherwise, and says which zone that is.
TEST_F(DashboardHandlers, TimesAndDaysAreThoseOfTheChosenZone) {
  // 20:00 UTC on 2026-01-01 is 04:00 the next day in Shanghai (UTC+8) and 21:00 the same day in
  // Berlin (UTC+1 in January), so the two zones disagree on both the time and the day.
  addReports({{"第一中学", "电信"}}, "2026-01-01T20:00:00.000000Z");
  struct Case {
    std::string zone;
    std::string label;
    std::string shown;
    std::string day;
  };
  for (const Case& c :
       {Case{"", "时区：Asia/Shanghai（UTC+08:00）", "2026-01-02 04:00:00", "2026-01-02"},
        Case{"Europe/Berlin", "时区：Europe/Berlin（UTC+0",  // +01:00 or +02:00, by the date
             "2026-01-01 21:00:00", "2026-01-01"}}) {
    SCOPED_TRACE(c.zone);
    settings_.timeZone = c.zone;
    // Stops the previous case's server, if any, so that start() builds a new one with this zone.
    TearDown();
    start();
    login();
    EXPECT_NE(get("/reports")->body.find("<td>" + c.shown + "</td>"), std::string::npos);
    EXPECT_NE(get("/reports/1")->body.find(c.shown + "（UTC 2026-01-01T20:00:00.000000Z）"),
              std::string::npos);
    EXPECT_NE(get("/schools")->body.find("<td>" + c.shown + "</td><td>" + c.shown + "</td>"),
              std::string::npos);
    EXPECT_NE(get("/")->body.find("<title>" + c.day + "：1</title>"), std::string::npos);
    auto count = [&](const std::string& query) {
      std::smatch match;
      const std::string body = get("/reports?" + query)->body;
      std::regex_search(body, match, std::regex("id=\"match-count\">(\\d+)<"));
      return match.size() > 1 ? std::stoi(match[1]) : -1;
    };
    // A from/to pair naming the report's local day finds it; the count shifts with the zone
    // because the day bounds are local.
    EXPECT_EQ(count("from=" + c.day + "&to=" + c.day), 1);
    EXPECT_EQ(count("to=" + nextDay(c.day)), 1);
    EXPECT_EQ(count("from=" + nextDay(c.day)), 0);
    // The result is a header plus one row. The BOM stays in the first header field here, which
    // does not change the row count.
    EXPECT_EQ(parseCsv(get("/export.csv?from=" + c.day + "&to=" + c.day)->body).size(), 2U);

    for (const char* path : {"/", "/reports", "/reports/1", "/schools", "/reports/99"}) {
      const std::string body = get(path)->body;
      EXPECT_NE(body.find(c.label), std::string::npos) << path;
      // No page labels its times as plain UTC.
      EXPECT_EQ(body.find("（UTC）"), std::string::npos) << path;
    }
    // The login page shows the zone label too, even without a session.
    EXPECT_NE(client_->Get("/login")->body.find(c.label), std::string::npos);
  }

  std::string error;
  settings_.timeZone = "Mars/Olympus";
  // An unknown zone name makes creation fail, and the error names that zone.
  EXPECT_FALSE(Dashboard::create(reports_->openReader(error), settings_, error));
  EXPECT_NE(error.find("Mars/Olympus"), std::string::npos) << error;
}

TEST_F(DashboardHandlers, CsvExportOfTheFilterOpensWithChineseIntact) {
  // More rows than one database step of the export, so that the steps join without a gap.
  std::vector<std::pair<std::string, std::string>> many;
  // 1203 rows take more than two 500-row export batches. Carrier 联通 goes to every i divisible by
  // 3, which is 0, 3, …, 1200, or 401 rows. Odd i get names that begin with '='.
  for (int i = 0; i < 1203; ++i) {
    many.emplace_back(
        i % 2 == 0 ? "第一中学 " + std::to_string(i) : "=1+1 \"" + std::to_string(i) + "\"",
        i % 3 == 0 ? "联通" : "电信");
  }
  addReports(many);
  start();
  login();
  auto res = get("/export.csv?carrier=%E8%81%94%E9%80%9A");
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_NE(res->get_header_value("Content-Disposition").find("attachment"), std::string::npos);
  ASSERT_TRUE(res->body.starts_with(kUtf8Bom));
  const auto rows = parseCsv(res->body.substr(kUtf8Bom.size()));
  ASSERT_EQ(rows.size(), 1U + 401U);  // header and every third report
  const auto& header = rows[0];
  const auto school =
      static_cast<std::size_t>(std::find(header.begin(), header.end(), "school") - header.begin());
  ASSERT_LT(school, header.size());
  // `previous` starts above any id, so each row's id must fall below the one before it.
  std::int64_t previous = 1 << 30;
  for (std::size_t r = 1; r < rows.size(); ++r) {
    ASSERT_EQ(rows[r].size(), header.size()) << r;
    const std::int64_t id = std::stoll(rows[r][0]);
    EXPECT_LT(id, previous);  // newest first, none twice
    previous = id;
    // The ids start at 1 in insertion order, so id 1 is i=0.
    const int i = static_cast<int>(id) - 1;
    // Even rows come back as written. Odd rows, which begin with '=', come back with an apostrophe
    // in front.
    EXPECT_EQ(rows[r][school],
              i % 2 == 0 ? "第一中学 " + std::to_string(i) : "'=1+1 \"" + std::to_string(i) + "\"");
  }
  // The last row is id 1 (i=0, which is divisible by 3), so no row has been lost.
  EXPECT_EQ(previous, 1);
}

TEST_F(DashboardHandlers, JsonExportIsAnArrayOfTheFilteredReports) {
  addReports({{kScriptSchool, "电信"}, {"第二中学", "联通"}});
  start();
  login();
  auto res = get("/export.json?carrier=%E7%94%B5%E4%BF%A1");
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  // The first object follows "[\n" directly, and the array closes with "\n]\n".
  EXPECT_TRUE(res->body.starts_with("[\n{\"id\":1,"));
  EXPECT_TRUE(res->body.ends_with("}\n]\n"));
  EXPECT_NE(res->body.find("\"school\":\"\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\""),
            std::string::npos);
  EXPECT_EQ(res->body.find("第二中学"), std::string::npos);
  // A filter that matches nothing still gives a well-formed empty array.
  EXPECT_EQ(get("/export.json?school=%E6%97%A0")->body, "[\n]\n");
  EXPECT_EQ(get("/export.json?flag=bogus")->status, 400);
}

}  // namespace
}  // namespace netcheck
