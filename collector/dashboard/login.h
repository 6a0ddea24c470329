#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector/dashboard/admin_credentials.h"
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

  // The CSRF token of the request's live session: of the password's current generation, read at
  // most a second ago. `quick` uses the generation as last read, for decisions on a connection's
  // thread that a later check repeats.
  std::optional<std::string> session(const HttpRequest& req, bool quick = false);
  const char* sessionCookie() const;
  std::string cookie(const std::string& name, const std::string& value, const std::string& path,
                     std::chrono::seconds maxAge) const;
  AdminCredentials& credentials() { return credentials_; }

 private:
  struct Attempt;
  void shared(const std::shared_ptr<Attempt>& attempt);
  void withDevice(const std::shared_ptr<Attempt>& attempt, const DeviceCookie& device);
  void check(const std::shared_ptr<Attempt>& attempt, const std::vector<LoginSource>& sources);
  void refuse(const std::shared_ptr<Attempt>& attempt, const LoginThrottle::Decision& decision);
  const char* deviceCookie() const;

  const DashboardSettings& settings_;
  const TimeZone& zone_;
  SessionStore& sessions_;
  std::string deviceKey_;
  AdminCredentials credentials_;
  LoginThrottle throttle_;
  // Declared last: their threads end first, while everything they use is still there.
  WorkerPool deviceChecks_;
  WorkerPool passwordChecks_;
};

}  // namespace netcheck
