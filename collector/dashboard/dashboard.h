#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collector/dashboard/local_time.h"
#include "collector/dashboard/login_throttle.h"
#include "collector/dashboard/pages.h"
#include "collector/dashboard/password.h"
#include "collector/dashboard/sessions.h"
#include "collector/http/router.h"
#include "collector/store/store.h"
#include "common/netaddr/cidr.h"

namespace netcheck {

struct DashboardSettings {
  std::string passwordFile;  // empty: the hash kept in the database, generated at first start
  // Where a password generated at the first start is written (see setUpAdminPassword).
  std::string generatedPasswordFile;
  std::chrono::seconds sessionIdle = std::chrono::minutes(30);
  std::chrono::seconds sessionLifetime = std::chrono::hours(12);
  // Browsers reach the collector over HTTPS (its own TLS, or a proxy's by --public-url): cookies
  // get Secure, and the session cookie the __Host- prefix, which a browser keeps only from a secure
  // origin for the whole host, so that no other site under the same domain can set it.
  bool https = false;
  std::vector<Cidr> trustedProxies;
  unsigned passwordHashIterations = kPasswordHashIterations;
  LoginThrottle::Settings loginThrottle;
  // Password checks of browsers without a device cookie that wait for the one thread that checks
  // them; more are refused at once.
  std::size_t passwordQueue = 4;
  // Whether a password gives a stored hash (tests count or hold the checks).
  std::function<bool(std::string_view password, std::string_view hash)> checkPassword =
      verifyPassword;
  std::size_t pageSize = 50;
  // The IANA name of the zone the pages show times in (such as "Europe/Berlin"), read from
  // `zoneInfoFolder` once; empty: China Standard Time (see dashboardTimeZone).
  std::string timeZone;
  std::string zoneInfoFolder = kZoneInfoFolder;
  DashboardClock clock = [] { return std::chrono::steady_clock::now(); };
  // The download page to send schools to, shown on the overview; empty without one.
  SchoolInvitation invitation;
  // Whether the database's disk is below its free-space floor, so that submissions are refused;
  // the overview then says so. Null: never.
  std::function<bool()> lowDisk = nullptr;
};

// The administrators' web pages: login, overview, reports, one report, schools, CSV and JSON
// export. Every page but the login form and the static files needs a session.
class Dashboard {
 public:
  // Sets up the administrator's password. With no store (a database the dashboard cannot read)
  // every page answers 503. Nothing, with `error` set, when the password cannot be set up.
  static std::unique_ptr<Dashboard> create(std::unique_ptr<Store> store, DashboardSettings settings,
                                           std::string& error);
  ~Dashboard();
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  // The file a password generated at this start was written to; empty when none was.
  std::string generatedPasswordFile() const;

  // Reads the first line of the password file again (on SIGHUP): a new one becomes the password
  // and ends every session and device cookie, on every instance. `message` says what was done.
  bool reloadPasswordFile(std::string& message);

  // Adds the dashboard's routes; this object must outlive the server that serves them.
  void install(Router& router);

  // Reads the reported names and matches them to the roster once, so that the first coverage page
  // after a start finds them ready instead of paying for them (with a large database, a few
  // tenths of a second). A failure is left for the pages to report.
  void warmUp();

 private:
  struct Impl;
  explicit Dashboard(std::unique_ptr<Impl> impl);
  // The roster's pages: /roster (upload, matching switch), /roster/export.csv and /unmatched.
  void installRosterRoutes(Router& router);
  // The administrators' own pages: /accounts and its forms, /audit and /audit/export.csv.
  void installAdminRoutes(Router& router);
  std::unique_ptr<Impl> impl_;
};

}  // namespace netcheck
