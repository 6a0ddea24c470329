#include "collector/dashboard/login.h"

#include <sys/resource.h>
#include <unistd.h>

#include <ctime>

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

}  // namespace

struct LoginDesk::Attempt {
  HttpRequest request;
  Responder respond;
  std::string password;
};

LoginDesk::LoginDesk(const DashboardSettings& settings, Store* store, const TimeZone& zone,
                     SessionStore& sessions, std::string deviceKey)
    : settings_(settings),
      zone_(zone),
      sessions_(sessions),
      deviceKey_(std::move(deviceKey)),
      credentials_(store, settings.clock),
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

std::optional<std::string> LoginDesk::session(const HttpRequest& req, bool quick) {
  const std::string token = req.cookie(sessionCookie());
  if (token.empty()) {
    return std::nullopt;
  }
  const auto current = quick ? credentials_.cached() : credentials_.current();
  return sessions_.touch(token, current.generation);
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
  auto attempt = std::make_shared<Attempt>(
      Attempt{std::move(request), std::move(respond), pairValue(fields, "password")});
  // The signature is checked here, so that only cookies this collector issued reach the device
  // threads; whether the password is still the one they were issued under is checked there.
  const auto device =
      readDeviceCookie(deviceKey_, attempt->request.cookie(deviceCookie()), unixNow());
  if (device && device->account == kAdminAccount &&
      deviceChecks_.post([this, attempt, device] { withDevice(attempt, *device); })) {
    return;
  }
  shared(attempt);
}

void LoginDesk::withDevice(const std::shared_ptr<Attempt>& attempt, const DeviceCookie& device) {
  if (device.generation != credentials_.current().generation) {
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
  auto sources = addressSources(attempt->request.clientAddress, settings_.loginThrottle.limits);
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
  const auto current = credentials_.current();
  const bool right =
      !current.hash.empty() && settings_.checkPassword(attempt->password, current.hash);
  if (!right) {
    loginForm(res, 401, "密码错误。");
    attempt->respond(std::move(res));
    return;
  }
  throttle_.succeeded(sources);
  const auto created = sessions_.create(current.generation);
  res.addHeader("Set-Cookie",
                cookie(sessionCookie(), created.token, "/", settings_.sessionLifetime));
  // A new device cookie at each login, so that a browser's stays good for as long again.
  const DeviceCookie device{kAdminAccount, current.generation, unixNow(), randomHex(16)};
  res.addHeader("Set-Cookie",
                cookie(deviceCookie(), signDeviceCookie(deviceKey_, device), "/",
                       std::chrono::duration_cast<std::chrono::seconds>(kDeviceCookieLifetime)));
  res.addHeader("Set-Cookie", cookie(kLoginCookie, "", "/login", std::chrono::seconds(0)));
  res.status = 303;
  res.setHeader("Location", "/");
  attempt->respond(std::move(res));
}

}  // namespace netcheck
