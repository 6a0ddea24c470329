#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector/dashboard/account_credentials.h"
#include "collector/dashboard/audit_trail.h"
#include "collector/dashboard/dashboard.h"
#include "collector/dashboard/device_cookie.h"
#include "collector/dashboard/local_time.h"
#include "collector/dashboard/login_throttle.h"
#include "collector/dashboard/sessions.h"
#include "collector/http/message.h"
#include "collector/http/worker_pool.h"

namespace netcheck {

// The login: who may have a password checked, where it is checked, and the cookies a right one
// gets. A browser with a valid device cookie is checked on threads of its own and waits only for
// its own failures. Every other attempt waits for its address and wider networks (see
// LoginThrottle) and is then checked on one thread of its own behind a short queue; when that
// queue is full, the attempt is refused at once, before any hashing. So guesses from anywhere
// take at most one core, and neither the dashboard's pages (on the server's workers) nor the
// device-cookie logins ever wait behind them.
class LoginDesk {
 public:
  // `store` may be null; the device cookie key is read from (or first stored in) the database.
  LoginDesk(const DashboardSettings& settings, Store* store, const TimeZone& zone,
            SessionStore& sessions, std::string deviceKey);
  // Waits for the checks under way and those queued; the server must have stopped first.
  ~LoginDesk();
  LoginDesk(const LoginDesk&) = delete;
  LoginDesk& operator=(const LoginDesk&) = delete;

  // POST /login, on the connection's thread: quick checks here, the password on a thread of the
  // desk's, which answers through `respond`.
  void login(HttpRequest request, Responder respond);
  // The login form with a fresh form token.
  void loginForm(HttpResponse& res, int status, const std::string& message) const;

  // The request's live session: of its account's current generation, read at most a second ago.
  // `quick` uses the generation as last read, for decisions on a connection's thread that a later
  // check repeats.
  struct SessionView {
    std::string csrf;
    std::string account;
    bool mustChangePassword = false;  // nothing but the password form until it is changed
    AccountRole role = AccountRole::kViewer;
    std::vector<std::string> districts{};  // a district viewer's
  };
  std::optional<SessionView> sessionOf(const HttpRequest& req, bool quick = false);
  // The CSRF token of the request's live session, when it may see every page: an administrator's
  // that does not have to change its first password.
  std::optional<std::string> session(const HttpRequest& req, bool quick = false);

  // GET /password: the form that changes the session's own password.
  void passwordForm(const HttpRequest& req, HttpResponse& res);
  // POST /password, on the connection's thread: the current password is checked, and the new one
  // stored, on a thread of the desk's. The change ends the account's other sessions and device
  // cookies; this browser gets new ones.
  void changePassword(HttpRequest request, Responder respond);
  const char* sessionCookie() const;
  std::string cookie(const std::string& name, const std::string& value, const std::string& path,
                     std::chrono::seconds maxAge) const;
  AccountCredentials& credentials() { return credentials_; }

 private:
  struct Attempt;
  void shared(const std::shared_ptr<Attempt>& attempt);
  void withDevice(const std::shared_ptr<Attempt>& attempt, const DeviceCookie& device);
  void check(const std::shared_ptr<Attempt>& attempt, const std::vector<LoginSource>& sources);
  void refuse(const std::shared_ptr<Attempt>& attempt, const LoginThrottle::Decision& decision);
  const char* deviceCookie() const;
  // Sets a new session and device cookie of `account`, of its `generation`.
  void grant(HttpResponse& res, const std::string& account, const std::string& generation);
  void storeNewPassword(const HttpRequest& req, const SessionView& view, HttpResponse& res);

  const DashboardSettings& settings_;
  Store* store_;
  const TimeZone& zone_;
  SessionStore& sessions_;
  std::string deviceKey_;
  // What a name that is no account is checked against, so that it takes as long as one that is.
  std::string dummyHash_;
  AccountCredentials credentials_;
  AuditTrail audit_;  // logins, failed ones counted per minute, and password changes
  LoginThrottle throttle_;
  // Declared last: their threads end first, while everything they use is still there.
  WorkerPool deviceChecks_;
  WorkerPool passwordChecks_;
};

}  // namespace netcheck
