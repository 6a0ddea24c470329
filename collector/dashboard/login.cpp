#include "collector/dashboard/login.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "collector/dashboard/accounts.h"
#include "collector/dashboard/pages.h"
#include "collector/dashboard/password.h"
#include "collector/http/form.h"
#include "collector/http/http_server.h"

namespace netcheck {
namespace {

constexpr const char* kSessionCookie = "nc_session";
constexpr const char* kHostSessionCookie = "__Host-nc_session";
constexpr const char* kDeviceCookie = "nc_device";
constexpr const char* kHostDeviceCookie = "__Host-nc_device";
constexpr const char* kLoginCookie = "nc_login";
constexpr const char* kLoginPageType = "text/html; charset=utf-8";
// Device-cookie logins: a few browsers' worth, checked side by side.
constexpr unsigned kDeviceCheckThreads = 2;
constexpr std::size_t kDeviceCheckQueue = 16;

std::int64_t unixNow() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// Guesses from anywhere give way to the pages and to device-cookie logins: the thread that checks
// them runs at a lower priority (nice 10) than the collector's other threads.
void giveWay() {
  thread_local bool lowered = false;
  if (!lowered) {
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
    lowered = true;
  }
}

// The counts an attempt at `account` from `clientAddress` is held to: those of its address and
// networks (addressSources), each kept per account name. Never per account alone, or anyone could
// lock a named account out; and guesses at one account do not hold back another's login from the
// same network.
std::vector<LoginSource> accountSources(const std::string& account, std::string_view clientAddress,
                                        const LoginSourceLimits& limits) {
  auto sources = addressSources(clientAddress, limits);
  for (auto& source : sources) {
    source.key = account + " " + source.key;
  }
  return sources;
}

}  // namespace

struct LoginDesk::Attempt {
  HttpRequest request;
  Responder respond;
  std::string name;
  std::string password;
};

LoginDesk::LoginDesk(const DashboardSettings& settings, Store* store, const TimeZone& zone,
                     SessionStore& sessions, std::string deviceKey)
    : settings_(settings),
      store_(store),
      zone_(zone),
      sessions_(sessions),
      deviceKey_(std::move(deviceKey)),
      dummyHash_(hashPassword(randomHex(16), settings.passwordHashIterations)),
      credentials_(store, settings.clock),
      audit_(store),
      throttle_(settings.loginThrottle, settings.clock),
      deviceChecks_(kDeviceCheckThreads, kDeviceCheckQueue),
      passwordChecks_(1, settings.passwordQueue) {}

LoginDesk::~LoginDesk() {
  passwordChecks_.stop();
  deviceChecks_.stop();
}

const char* LoginDesk::sessionCookie() const {
  return settings_.https ? kHostSessionCookie : kSessionCookie;
}

const char* LoginDesk::deviceCookie() const {
  return settings_.https ? kHostDeviceCookie : kDeviceCookie;
}

std::string LoginDesk::cookie(const std::string& name, const std::string& value,
                              const std::string& path, std::chrono::seconds maxAge) const {
  return name + "=" + value + "; Path=" + path + "; Max-Age=" + std::to_string(maxAge.count()) +
         "; HttpOnly; SameSite=Strict" + (settings_.https ? "; Secure" : "");
}

std::optional<LoginDesk::SessionView> LoginDesk::sessionOf(const HttpRequest& req, bool quick) {
  const std::string token = req.cookie(sessionCookie());
  const auto account = sessions_.accountOf(token);
  if (!account) {
    return std::nullopt;
  }
  // A copy that is not there (after forget(), or one not read yet) is read, so that it does not
  // end a good session.
  auto current = quick ? credentials_.cached(*account) : AccountCredentials::Current{};
  if (current.generation.empty()) {
    current = credentials_.current(*account);
  }
  auto csrf = sessions_.touch(token, current.generation);
  if (!csrf) {
    return std::nullopt;
  }
  return SessionView{std::move(*csrf), *account, current.mustChangePassword, current.role,
                     std::move(current.districts)};
}

std::optional<std::string> LoginDesk::session(const HttpRequest& req, bool quick) {
  auto view = sessionOf(req, quick);
  if (!view || view->mustChangePassword || view->role != AccountRole::kAdministrator) {
    return std::nullopt;
  }
  return std::move(view->csrf);
}

void LoginDesk::loginForm(HttpResponse& res, int status, const std::string& message) const {
  const std::string token = randomHex(32);
  res.addHeader("Set-Cookie", cookie(kLoginCookie, token, "/login", std::chrono::hours(1)));
  res.status = status;
  res.setContent(renderLoginPage(token, message, zone_), kLoginPageType);
}

void LoginDesk::login(HttpRequest request, Responder respond) {
  const auto fields = request.form();
  if (!sameSecret(pairValue(fields, "csrf"), request.cookie(kLoginCookie))) {
    HttpResponse res;
    pageSecurityHeaders(res);
    loginForm(res, 403, "登录表单已过期，请重新输入密码。");
    respond(std::move(res));
    return;
  }
  // A form without the name field is the administrator's, as before there were accounts.
  std::string name = pairValue(fields, "name");
  if (name.empty()) {
    name = kAdminAccount;
  }
  if (!validAccountName(name)) {
    HttpResponse res;
    pageSecurityHeaders(res);
    loginForm(res, 401, "用户名或密码错误。");
    respond(std::move(res));
    return;
  }
  auto attempt = std::make_shared<Attempt>(Attempt{std::move(request), std::move(respond),
                                                   std::move(name), pairValue(fields, "password")});
  // The signature is checked here, so that only cookies this collector issued reach the device
  // threads; whether the password is still the one they were issued under is checked there.
  const auto device =
      readDeviceCookie(deviceKey_, attempt->request.cookie(deviceCookie()), unixNow());
  if (device && device->account == attempt->name &&
      deviceChecks_.post([this, attempt, device] { withDevice(attempt, *device); })) {
    return;
  }
  shared(attempt);
}

void LoginDesk::withDevice(const std::shared_ptr<Attempt>& attempt, const DeviceCookie& device) {
  if (device.generation != credentials_.current(attempt->name).generation) {
    shared(attempt);  // issued under another password: an attempt like any other
    return;
  }
  const std::vector<LoginSource> sources{
      {"device " + device.id, settings_.loginThrottle.limits.address}};
  const auto decision = throttle_.reserveAttempt(sources);
  if (decision.verdict != LoginThrottle::Verdict::kCheck) {
    refuse(attempt, decision);
    return;
  }
  check(attempt, sources);
}

void LoginDesk::shared(const std::shared_ptr<Attempt>& attempt) {
  auto sources =
      accountSources(attempt->name, attempt->request.clientAddress, settings_.loginThrottle.limits);
  const auto decision = throttle_.reserveAttempt(sources, [&] {
    return passwordChecks_.post([this, attempt, sources] {
      giveWay();
      check(attempt, sources);
    });
  });
  if (decision.verdict != LoginThrottle::Verdict::kCheck) {
    refuse(attempt, decision);
  }
}

void LoginDesk::refuse(const std::shared_ptr<Attempt>& attempt,
                       const LoginThrottle::Decision& decision) {
  HttpResponse res;
  pageSecurityHeaders(res);
  const auto seconds = std::to_string(decision.retryAfter.count());
  res.setHeader("Retry-After", seconds);
  loginForm(res, 429,
            decision.verdict == LoginThrottle::Verdict::kWait
                ? "登录失败次数过多，请在 " + seconds + " 秒后再试。"
                : "登录请求过多，请稍后再试。");
  attempt->respond(std::move(res));
}

void LoginDesk::check(const std::shared_ptr<Attempt>& attempt,
                      const std::vector<LoginSource>& sources) {
  HttpResponse res;
  pageSecurityHeaders(res);
  const auto current = credentials_.current(attempt->name);
  // A name that is no account costs the same check, so that the time does not tell.
  const bool right = settings_.checkPassword(attempt->password,
                                             current.hash.empty() ? dummyHash_ : current.hash) &&
                     !current.hash.empty();
  if (!right) {
    audit_.failedLogin(attempt->name, !current.hash.empty(), attempt->request.clientAddress);
    loginForm(res, 401, "用户名或密码错误。");
    attempt->respond(std::move(res));
    return;
  }
  throttle_.succeeded(sources);
  audit_.record(AuditKind::kLogin, attempt->name, attempt->request.clientAddress, "");
  grant(res, attempt->name, current.generation);
  res.addHeader("Set-Cookie", cookie(kLoginCookie, "", "/login", std::chrono::seconds(0)));
  res.status = 303;
  res.setHeader("Location", current.mustChangePassword ? "/password" : "/");
  attempt->respond(std::move(res));
}

void LoginDesk::grant(HttpResponse& res, const std::string& account,
                      const std::string& generation) {
  const auto created = sessions_.create(account, generation);
  res.addHeader("Set-Cookie",
                cookie(sessionCookie(), created.token, "/", settings_.sessionLifetime));
  // A new device cookie at each login, so that a browser's stays good for as long again.
  const DeviceCookie device{account, generation, unixNow(), randomHex(16)};
  res.addHeader("Set-Cookie",
                cookie(deviceCookie(), signDeviceCookie(deviceKey_, device), "/",
                       std::chrono::duration_cast<std::chrono::seconds>(kDeviceCookieLifetime)));
}

void LoginDesk::passwordForm(const HttpRequest& req, HttpResponse& res) {
  pageSecurityHeaders(res);
  const auto view = sessionOf(req);
  if (!view) {
    res.status = 303;
    res.setHeader("Location", "/login");
    return;
  }
  res.status = 200;
  res.setContent(renderPasswordChangePage(view->csrf, {}, view->mustChangePassword, zone_),
                 kLoginPageType);
}

void LoginDesk::changePassword(HttpRequest request, Responder respond) {
  auto shared =
      std::make_shared<std::pair<HttpRequest, Responder>>(std::move(request), std::move(respond));
  const auto answer = [shared](HttpResponse res) { shared->second(std::move(res)); };
  HttpResponse res;
  pageSecurityHeaders(res);
  const auto quick = sessionOf(shared->first, true);
  if (!quick) {
    res.status = 303;
    res.setHeader("Location", "/login");
    answer(std::move(res));
    return;
  }
  // The current password is hashed: on the desk's own threads, never the connection's.
  if (!deviceChecks_.post([this, shared, answer] {
        HttpResponse out;
        pageSecurityHeaders(out);
        const auto view = sessionOf(shared->first);
        if (!view) {
          out.status = 303;
          out.setHeader("Location", "/login");
        } else {
          storeNewPassword(shared->first, *view, out);
        }
        answer(std::move(out));
      })) {
    res.status = 429;
    res.setHeader("Retry-After", "1");
    res.setContent(renderPasswordChangePage(quick->csrf, "请求过多，请稍后再试。",
                                            quick->mustChangePassword, zone_),
                   kLoginPageType);
    answer(std::move(res));
  }
}

void LoginDesk::storeNewPassword(const HttpRequest& req, const SessionView& view,
                                 HttpResponse& res) {
  const auto fields = req.form();
  const auto refuse = [&](int status, const std::string& message) {
    res.status = status;
    res.setContent(renderPasswordChangePage(view.csrf, message, view.mustChangePassword, zone_),
                   kLoginPageType);
  };
  if (!sameSecret(pairValue(fields, "csrf"), view.csrf)) {
    refuse(403, "表单已过期，请重新输入。");
    return;
  }
  const std::string current = pairValue(fields, "current");
  const std::string next = pairValue(fields, "new");
  if (next != pairValue(fields, "repeat")) {
    refuse(400, "两次输入的新密码不一样。");
    return;
  }
  // Guesses at the current password through a session are held back like logins.
  const std::vector<LoginSource> sources{
      {"password change " + view.account, settings_.loginThrottle.limits.address}};
  const auto decision = throttle_.reserveAttempt(sources);
  if (decision.verdict != LoginThrottle::Verdict::kCheck) {
    res.setHeader("Retry-After", std::to_string(decision.retryAfter.count()));
    refuse(429,
           "尝试次数过多，请在 " + std::to_string(decision.retryAfter.count()) + " 秒后再试。");
    return;
  }
  const auto stored = credentials_.current(view.account);
  if (stored.hash.empty() || !settings_.checkPassword(current, stored.hash)) {
    refuse(401, "当前密码不对。");
    return;
  }
  throttle_.succeeded(sources);
  if (const auto weakness = passwordWeakness(next, view.account, current)) {
    refuse(400, *weakness);
    return;
  }
  bool found = false;
  std::string error;
  if (store_ == nullptr ||
      !store_->setAccountPassword(view.account,
                                  hashPassword(next, settings_.passwordHashIterations), false,
                                  found, error) ||
      !found) {
    refuse(503, "无法保存新密码，请稍后重试。");
    return;
  }
  // Every other session and device cookie of the account ends with the old generation; this
  // browser goes on under the new one.
  credentials_.forget();
  audit_.record(AuditKind::kAccountChange, view.account, req.clientAddress,
                "修改了自己的密码：" + view.account);
  const auto changed = credentials_.current(view.account);
  sessions_.remove(req.cookie(sessionCookie()));
  grant(res, view.account, changed.generation);
  res.status = 303;
  res.setHeader("Location", "/");
}

}  // namespace netcheck
