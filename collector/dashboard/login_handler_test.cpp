// The login under attack, over HTTP on 127.0.0.1 with an injected clock, and client addresses
// injected through X-Forwarded-For from a trusted proxy on 127.0.0.1: device cookies get the
// administrator in at once whoever else guesses, guesses wait per address and wider network, the
// password thread's queue refuses without hashing, and a new password ends sessions and device
// cookies on another instance within a second. Accounts log in by name, change their first
// password before anything else, and a reset or a disabling on one instance ends their sessions
// on the other.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "collector/dashboard/accounts.h"
#include "collector/dashboard/dashboard.h"
#include "collector/http/http_server.h"
#include "collector/store/store.h"
#include "common/netaddr/cidr.h"
#include "testing/collector/pg_cluster.h"
#include "testing/collector/processes.h"
#include "testing/collector/store_sql.h"
#include "testing/common/prerequisite.h"

namespace netcheck {
namespace {

constexpr const char* kPassword = "correct horse 电池";
constexpr const char* kBusyText = "登录请求过多";
constexpr const char* kWaitText = "登录失败次数过多";

// One dashboard on its own server, as one collector instance.
class Instance {
 public:
  void start(Store& store, DashboardSettings settings) {
    std::string error;
    dashboard_ = Dashboard::create(store.openReader(error), std::move(settings), error);
    ASSERT_TRUE(dashboard_) << error;
    Router router;
    dashboard_->install(router);
    HttpServerOptions options;
    options.workers = 4;
    options.trustedProxies = {*parseCidr("127.0.0.1")};
    http_ = HttpServer::start(options, std::move(router), error);
    ASSERT_TRUE(http_) << error;
  }
  ~Instance() {
    if (http_) {
      http_->stopAccepting();
      http_->waitIdle(std::chrono::seconds(10));
    }
  }
  int port() const { return http_->port(); }
  Dashboard& dashboard() { return *dashboard_; }

 private:
  std::unique_ptr<Dashboard> dashboard_;
  std::unique_ptr<HttpServer> http_;
};

struct Reply {
  int status = 0;
  std::string body;
};

// One browser: the address it comes from and the cookies it keeps.
struct Browser {
  std::string address;
  std::string session;
  std::string device;
  std::string setCookies;  // the last login's, as sent
  std::string name{};      // the login name; none: the form of before accounts
  std::string location{};  // the last answer's Location

  // Posts the login form (with a form token of its own making, as any client may).
  Reply login(int port, const std::string& password) {
    std::string cookies = "nc_login=t0k3n";
    if (!device.empty()) {
      cookies += "; nc_device=" + device;
    }
    httplib::Params params{{"csrf", "t0k3n"}, {"password", password}};
    if (!name.empty()) {
      params.emplace("name", name);
    }
    return post(port, "/login", cookies, params);
  }

  // Posts the form that changes the session's password, with the form token of its page.
  Reply changePassword(int port, const std::string& current, const std::string& next,
                       const std::string& repeat) {
    httplib::Client client("127.0.0.1", port);
    auto form = client.Get("/password", {{"Cookie", "nc_session=" + session}});
    if (!form || form->status != 200) {
      return {form ? form->status : 0, {}};
    }
    const std::string mark = "name=\"csrf\" value=\"";
    const auto start = form->body.find(mark) + mark.size();
    const std::string csrf = form->body.substr(start, form->body.find('"', start) - start);
    return post(port, "/password", "nc_session=" + session,
                {{"csrf", csrf}, {"current", current}, {"new", next}, {"repeat", repeat}});
  }

  Reply post(int port, const std::string& path, const std::string& cookies,
             const httplib::Params& params) {
    httplib::Client client("127.0.0.1", port);
    auto res = client.Post(path, {{"Cookie", cookies}, {"X-Forwarded-For", address}}, params);
    if (!res) {
      return {};
    }
    location = res->get_header_value("Location");
    setCookies.clear();
    for (std::size_t i = 0; i < res->get_header_value_count("Set-Cookie"); ++i) {
      const std::string cookie = res->get_header_value("Set-Cookie", i);
      setCookies += cookie + "\n";
      const std::string value =
          cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);
      if (cookie.starts_with("nc_session=")) {
        session = value;
      } else if (cookie.starts_with("nc_device=")) {
        device = value;
      }
    }
    return {res->status, res->body};
  }

  int page(int port, const std::string& path = "/") const {
    httplib::Client client("127.0.0.1", port);
    auto res = client.Get(path, {{"Cookie", "nc_session=" + session}});
    return res ? res->status : 0;
  }
};

class LoginHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    store_ = openSqliteStore(dir_.path() + "/reports.db", error);
    ASSERT_TRUE(store_) << error;
    settings_.passwordFile = dir_.path() + "/password";
    std::ofstream(settings_.passwordFile) << kPassword << "\n";
    ASSERT_EQ(chmod(settings_.passwordFile.c_str(), 0600), 0);
    settings_.passwordHashIterations = 1000;
    settings_.clock = [this] { return now(); };
  }
  std::chrono::steady_clock::time_point now() {
    std::lock_guard lock(clockMutex_);
    return now_;
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(clockMutex_);
    now_ += by;
  }

  testing::TempDir dir_;
  std::unique_ptr<Store> store_;
  DashboardSettings settings_;
  std::mutex clockMutex_;
  std::chrono::steady_clock::time_point now_{};
};

// A password check that takes as long as a real one would on a busy machine.
bool slowCheck(std::string_view password, std::string_view hash) {
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return verifyPassword(password, hash);
}

TEST_F(LoginHandlers, ARightLoginGetsALongLivedHttpOnlyDeviceCookie) {
  for (const bool https : {false, true}) {
    settings_.https = https;
    Instance instance;
    ASSERT_NO_FATAL_FAILURE(instance.start(*store_, settings_));
    Browser browser{"192.0.2.10", {}, {}, {}};
    EXPECT_EQ(browser.login(instance.port(), "wrong").status, 401);
    EXPECT_EQ(browser.setCookies.find("nc_device"), std::string::npos);
    EXPECT_EQ(browser.login(instance.port(), kPassword).status, 303);
    std::istringstream lines(browser.setCookies);
    std::string device;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("nc_device=") != std::string::npos) {
        device = line;
      }
    }
    EXPECT_TRUE(device.starts_with(https ? "__Host-nc_device=" : "nc_device=")) << device;
    EXPECT_NE(device.find("; HttpOnly"), std::string::npos) << device;
    EXPECT_NE(device.find("; Path=/;"), std::string::npos) << device;
    EXPECT_NE(device.find("; Max-Age=34560000"), std::string::npos) << device;
    EXPECT_EQ(device.find("; Secure") != std::string::npos, https) << device;
  }
}

// (a) Thousands of guessing sources, over the /64s of one /48 and over many /48s, keep the password
// thread busy and its queue full; the administrator's browser with its device cookie gets in at
// once every time, and the pages answer meanwhile.
TEST_F(LoginHandlers, ADeviceCookieGetsInAtOnceWhileThousandsOfSourcesGuess) {
  settings_.checkPassword = slowCheck;
  Instance instance;
  ASSERT_NO_FATAL_FAILURE(instance.start(*store_, settings_));
  Browser admin{"2001:db8:ad:1::10", {}, {}, {}};
  ASSERT_EQ(admin.login(instance.port(), kPassword).status, 303);
  ASSERT_FALSE(admin.device.empty());

  constexpr int kThreads = 8;
  constexpr int kPerThread = 400;
  std::atomic<int> refused{0};
  std::atomic<int> checked{0};
  std::atomic<int> admitted{0};
  std::atomic<int> checkedInOneSlash48{0};
  std::vector<std::thread> attackers;
  for (int t = 0; t < kThreads; ++t) {
    attackers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const int n = t * kPerThread + i;
        std::ostringstream address;
        // Even: a new /64 of 2001:db8:bad::/48; odd: a /64 of a new /48 each time.
        if (n % 2 == 0) {
          address << "2001:db8:bad:" << std::hex << n << "::1";
        } else {
          address << "2001:" << std::hex << (0x1000 + n) << ":" << n << ":1::1";
        }
        Browser guesser{address.str(), {}, {}, {}};
        const int status = guesser.login(instance.port(), "guess " + std::to_string(n)).status;
        if (status == 429) {
          ++refused;
        } else if (status == 401) {
          ++checked;
          checkedInOneSlash48 += n % 2 == 0 ? 1 : 0;
        } else {
          ++admitted;
        }
      }
    });
  }
  std::vector<std::chrono::milliseconds> times;
  while (times.size() < 20) {
    const auto started = std::chrono::steady_clock::now();
    const Reply reply = admin.login(instance.port(), kPassword);
    times.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started));
    EXPECT_EQ(reply.status, 303) << reply.body;
    EXPECT_EQ(admin.page(instance.port()), 200);
  }
  for (auto& attacker : attackers) {
    attacker.join();
  }
  for (const auto time : times) {
    EXPECT_LT(time, std::chrono::seconds(1));
  }
  EXPECT_EQ(admitted.load(), 0);
  EXPECT_EQ(refused + checked, kThreads * kPerThread);
  // The attack did contend: some guesses were checked, many turned away.
  EXPECT_GT(checked.load(), 0);
  EXPECT_GT(refused.load(), 0);
  // The /48 of the many /64s waits once more than 100 of its guesses were checked; a new /48 does
  // not.
  Browser sameSlash48{"2001:db8:bad:ffff::1", {}, {}, {}};
  const Reply waiting = sameSlash48.login(instance.port(), kPassword);
  EXPECT_EQ(waiting.status, checkedInOneSlash48 > 100 ? 429 : 303) << checkedInOneSlash48;
  Browser elsewhere{"2001:db8:feed:1::1", {}, {}, {}};
  EXPECT_EQ(elsewhere.login(instance.port(), kPassword).status, 303);
}

// (b) An attacker on the administrator's own address keeps that address waiting; the browser with
// the device cookie is not held back by it, and waits only for its own failures.
TEST_F(LoginHandlers, AnAttackerOnTheAdministratorsAddressDoesNotHoldBackItsDeviceCookie) {
  Instance instance;
  ASSERT_NO_FATAL_FAILURE(instance.start(*store_, settings_));
  const std::string shared = "203.0.113.5";
  Browser admin{shared, {}, {}, {}};
  ASSERT_EQ(admin.login(instance.port(), kPassword).status, 303);

  std::atomic<bool> attacking{true};
  std::atomic<int> attempts{0};
  std::vector<std::thread> attackers;
  for (int t = 0; t < 4; ++t) {
    attackers.emplace_back([&] {
      Browser attacker{shared, {}, {}, {}};
      while (attacking) {
        EXPECT_NE(attacker.login(instance.port(), "guess").status, 303);
        ++attempts;
      }
    });
  }
  while (attempts < 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Browser newcomer{shared, {}, {}, {}};
  const Reply held = newcomer.login(instance.port(), kPassword);
  EXPECT_EQ(held.status, 429);  // the address waits: no device cookie, no way past it
  EXPECT_NE(held.body.find(kWaitText), std::string::npos);
  for (int i = 0; i < 20; ++i) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(admin.login(instance.port(), kPassword).status, 303) << i;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  }
  // Its own typing mistakes: the first is free, the second makes it wait, as for anyone.
  EXPECT_EQ(admin.login(instance.port(), "typo").status, 401);
  EXPECT_EQ(admin.login(instance.port(), "typo").status, 401);
  EXPECT_EQ(admin.login(instance.port(), kPassword).status, 429);
  advance(std::chrono::seconds(1));
  EXPECT_EQ(admin.login(instance.port(), kPassword).status, 303);
  attacking = false;
  for (auto& attacker : attackers) {
    attacker.join();
  }
  // A cookie this collector did not sign is no device cookie.
  Browser forger{shared, {}, admin.device.substr(0, admin.device.size() - 1) + "0", {}};
  if (forger.device == admin.device) {
    forger.device.back() = '1';
  }
  EXPECT_EQ(forger.login(instance.port(), kPassword).status, 429);
}

// The password thread checks one password at a time, with `passwordQueue` more waiting; any
// further attempt is refused at once, and nothing is hashed for it.
TEST_F(LoginHandlers, AFullPasswordQueueRefusesAtOnceWithoutHashing) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  int calls = 0;
  settings_.passwordQueue = 2;
  settings_.checkPassword = [&](std::string_view password, std::string_view hash) {
    std::unique_lock lock(mutex);
    ++calls;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    return verifyPassword(password, hash);
  };
  Instance instance;
  ASSERT_NO_FATAL_FAILURE(instance.start(*store_, settings_));
  const auto callsMade = [&] {
    std::lock_guard lock(mutex);
    return calls;
  };

  std::vector<std::thread> held;
  std::vector<int> heldStatus(3);
  held.emplace_back([&] {
    heldStatus[0] = Browser{"198.51.100.1", {}, {}, {}}.login(instance.port(), "a").status;
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return calls == 1; }));
  }
  // The thread is busy: two attempts wait in the queue, the rest are refused as they come.
  std::atomic<int> refusedNow{0};
  std::vector<std::thread> more;
  std::vector<int> moreStatus(5);
  for (int i = 0; i < 5; ++i) {
    more.emplace_back([&, i] {
      const auto started = std::chrono::steady_clock::now();
      const Reply reply =
          Browser{"198.51.100." + std::to_string(10 + i), {}, {}, {}}.login(instance.port(), "b");
      moreStatus[static_cast<std::size_t>(i)] = reply.status;
      if (reply.status == 429) {
        EXPECT_NE(reply.body.find(kBusyText), std::string::npos);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        ++refusedNow;
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (refusedNow < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(refusedNow.load(), 3);
  EXPECT_EQ(callsMade(), 1);  // the refused ones hashed nothing, the queued ones not yet
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  for (auto& thread : held) {
    thread.join();
  }
  for (auto& thread : more) {
    thread.join();
  }
  EXPECT_EQ(heldStatus[0], 401);
  EXPECT_EQ(std::count(moreStatus.begin(), moreStatus.end(), 401), 2);
  EXPECT_EQ(std::count(moreStatus.begin(), moreStatus.end(), 429), 3);
  EXPECT_EQ(callsMade(), 3);
  // A refused attempt did not count against its address: it still has its free failure.
  const auto firstRefused =
      std::find(moreStatus.begin(), moreStatus.end(), 429) - moreStatus.begin();
  Browser again{"198.51.100." + std::to_string(10 + firstRefused), {}, {}, {}};
  EXPECT_EQ(again.login(instance.port(), "wrong").status, 401);
  EXPECT_EQ(again.login(instance.port(), kPassword).status, 303);
}

// (c) Two instances of one database: a new password set through one ends, within a second, the
// sessions and device cookies that the other handed out.
class LoginAcrossInstances : public LoginHandlers,
                             public ::testing::WithParamInterface<std::string> {};

TEST_P(LoginAcrossInstances, ANewPasswordEndsTheOtherInstancesSessionsAndDeviceCookies) {
  std::string reason;
  const auto location = testing::freshStoreLocation(GetParam(), "login", dir_.path(), reason);
  if (!location) {
    NETCHECK_MISSING_PREREQUISITE() << "PostgreSQL not available: " << reason;
  }
  std::string error;
  auto storeA = openStore(*location, error);
  ASSERT_TRUE(storeA) << error;
  auto storeB = openStore(*location, error);
  ASSERT_TRUE(storeB) << error;
  Instance a;
  Instance b;
  // A wait that outlasts the test, once an address has used its free failure.
  settings_.loginThrottle.firstWait = std::chrono::hours(1);
  settings_.loginThrottle.maxWait = std::chrono::hours(1);
  ASSERT_NO_FATAL_FAILURE(a.start(*storeA, settings_));
  ASSERT_NO_FATAL_FAILURE(b.start(*storeB, settings_));

  // The administrator's address waits (someone guessed from it); the device cookie gets past that.
  const std::string address = "192.0.2.77";
  Browser guesser{address, {}, {}, {}};
  EXPECT_EQ(guesser.login(b.port(), "guess").status, 401);
  EXPECT_EQ(guesser.login(b.port(), "guess").status, 401);
  Browser admin{address, {}, {}, {}};
  EXPECT_EQ(admin.login(b.port(), kPassword).status, 429);
  Browser remembered{"192.0.2.78", {}, {}, {}};
  ASSERT_EQ(remembered.login(b.port(), kPassword).status, 303);
  admin.device = remembered.device;
  ASSERT_EQ(admin.login(b.port(), kPassword).status, 303);
  ASSERT_EQ(admin.page(b.port()), 200);
  // Both instances accept one another's device cookies.
  Browser onA{address, {}, admin.device, {}};
  EXPECT_EQ(onA.login(a.port(), kPassword).status, 303);

  std::string current = kPassword;
  for (const bool byCommand : {false, true}) {
    SCOPED_TRACE(byCommand ? "admin-password reset" : "a new first line and SIGHUP");
    std::string newPassword;
    if (byCommand) {
      const std::string file = dir_.path() + "/reset";
      ASSERT_TRUE(resetAdminPassword(*storeA, file, 1000, error)) << error;
      std::getline(std::ifstream(file), newPassword);
    } else {
      newPassword = "a new password";
      std::ofstream(settings_.passwordFile) << newPassword << "\n";
      std::string message;
      ASSERT_TRUE(a.dashboard().reloadPasswordFile(message)) << message;
      EXPECT_NE(message.find("changed"), std::string::npos) << message;
    }
    advance(std::chrono::seconds(1));
    EXPECT_EQ(admin.page(b.port()), 303);  // the session has ended
    EXPECT_EQ(admin.page(b.port()), 303);
    // The device cookie is void: the address's wait applies again, even with the new password.
    const Reply held = admin.login(b.port(), newPassword);
    EXPECT_EQ(held.status, 429);
    EXPECT_NE(held.body.find(kWaitText), std::string::npos);
    // The new password, and only it, gets in on the other instance at once.
    Browser fresh{"192.0.2.99", {}, {}, {}};
    EXPECT_EQ(fresh.login(b.port(), current).status, 401);
    ASSERT_EQ(fresh.login(b.port(), newPassword).status, 303);
    EXPECT_EQ(fresh.page(b.port()), 200);
    admin = Browser{address, fresh.session, fresh.device, {}};
    ASSERT_EQ(admin.login(b.port(), newPassword).status, 303);  // a new cookie gets past again
    current = newPassword;
  }
}

// An account's life on two instances of one database: created with a first password, which leads
// to the change form and nowhere else; a reset and a disabling on one instance end its session on
// the other within a second.
TEST_P(LoginAcrossInstances, AnAccountLogsInChangesItsFirstPasswordAndIsResetAndDisabled) {
  std::string reason;
  const auto location = testing::freshStoreLocation(GetParam(), "accounts", dir_.path(), reason);
  if (!location) {
    NETCHECK_MISSING_PREREQUISITE() << "PostgreSQL not available: " << reason;
  }
  std::string error;
  auto storeA = openStore(*location, error);
  ASSERT_TRUE(storeA) << error;
  auto storeB = openStore(*location, error);
  ASSERT_TRUE(storeB) << error;
  Instance a;
  Instance b;
  ASSERT_NO_FATAL_FAILURE(a.start(*storeA, settings_));
  ASSERT_NO_FATAL_FAILURE(b.start(*storeB, settings_));
  Account viewer;
  viewer.name = "east";
  viewer.districts = {"东区"};
  const auto first = addAccountWithFirstPassword(*storeA, viewer, 1000, error);
  ASSERT_TRUE(first) << error;

  Browser teacher{"192.0.2.20", {}, {}, {}, "east"};
  EXPECT_EQ(teacher.login(b.port(), kPassword).status, 401);  // admin's password is not east's
  Browser other{"192.0.2.21", {}, {}, {}, "east"};
  ASSERT_EQ(other.login(b.port(), *first).status, 303);
  EXPECT_EQ(other.location, "/password");
  EXPECT_EQ(other.page(b.port()), 303);  // no page before the first password is changed
  EXPECT_EQ(other.page(b.port(), "/reports"), 303);

  struct Change {
    std::string current, next, repeat;
    int status;
  };
  const std::string mine = "学校网络 2026 春";
  for (const auto& change : std::vector<Change>{
           {*first, mine, mine + "x", 400},          // the two do not agree
           {*first, "short 9ch", "short 9ch", 400},  // nine characters
           {*first, *first, *first, 400},            // the same password again
           {"not it at all", mine, mine, 401},       // the current one is wrong
       }) {
    const auto reply = other.changePassword(b.port(), change.current, change.next, change.repeat);
    EXPECT_EQ(reply.status, change.status) << change.next;
    EXPECT_EQ(other.page(b.port()), 303);
  }
  advance(std::chrono::minutes(10));  // past the wait of the wrong current password
  ASSERT_EQ(other.changePassword(b.port(), *first, mine, mine).status, 303);
  // A viewer's live session sees its district's pages; the administrators' own are 404, not the
  // way to the login.
  for (const char* path : {"/", "/reports", "/export.csv"}) {
    EXPECT_EQ(other.page(b.port(), path), 200) << path;
  }
  for (const char* path : {"/roster", "/unmatched", "/schools/1"}) {
    EXPECT_EQ(other.page(b.port(), path), 404) << path;
  }
  // The first password is void; the new one gets in, on the other instance too.
  Browser third{"192.0.2.22", {}, {}, {}, "east"};
  EXPECT_EQ(third.login(a.port(), *first).status, 401);
  Browser fourth{"192.0.2.23", {}, {}, {}, "east"};
  ASSERT_EQ(fourth.login(a.port(), mine).status, 303);
  EXPECT_EQ(fourth.location, "/");
  EXPECT_EQ(fourth.page(a.port()), 200);

  // A reset on instance A ends the session on B; the new first password leads to the form again.
  const auto reset = resetAccountPassword(*storeA, "east", 1000, error);
  ASSERT_TRUE(reset) << error;
  advance(std::chrono::seconds(1));
  EXPECT_EQ(other.page(b.port()), 303);
  Browser fifth{"192.0.2.24", {}, {}, {}, "east"};
  ASSERT_EQ(fifth.login(b.port(), *reset).status, 303);
  EXPECT_EQ(fifth.location, "/password");
  ASSERT_EQ(fifth.changePassword(b.port(), *reset, mine + "!", mine + "!").status, 303);
  ASSERT_EQ(fifth.page(b.port()), 200);

  // Disabled on instance A: the session on B ends, and neither password nor device cookie gets in.
  bool found = false;
  ASSERT_TRUE(storeA->disableAccount("east", found, error)) << error;
  ASSERT_TRUE(found);
  advance(std::chrono::seconds(1));
  EXPECT_EQ(fifth.page(b.port()), 303);
  EXPECT_EQ(fifth.login(b.port(), mine + "!").status, 401);
  // The administrator logs in by name as before.
  Browser admin{"192.0.2.25", {}, {}, {}, "admin"};
  EXPECT_EQ(admin.login(a.port(), kPassword).status, 303);
  EXPECT_EQ(admin.page(a.port()), 200);
  // Another administrator sees the pages once its first password is changed.
  Account chief;
  chief.name = "chief";
  chief.role = AccountRole::kAdministrator;
  const auto chiefFirst = addAccountWithFirstPassword(*storeB, chief, 1000, error);
  ASSERT_TRUE(chiefFirst) << error;
  Browser boss{"192.0.2.26", {}, {}, {}, "chief"};
  ASSERT_EQ(boss.login(a.port(), *chiefFirst).status, 303);
  EXPECT_EQ(boss.page(a.port(), "/reports"), 303);
  const std::string chosen = "林荫道 7 号 campus";
  ASSERT_EQ(boss.changePassword(a.port(), *chiefFirst, chosen, chosen).status, 303);
  EXPECT_EQ(boss.page(a.port(), "/reports"), 200);
  EXPECT_EQ(boss.page(b.port(), "/reports"), 303);  // sessions live in each instance's memory
}

// Failures are counted per account name and network together: guesses at one account do not hold
// back another's login from the same address, and the guessed account waits there only.
TEST_F(LoginHandlers, GuessesAtOneAccountDoNotHoldBackAnotherFromTheSameAddress) {
  settings_.loginThrottle.firstWait = std::chrono::hours(1);
  settings_.loginThrottle.maxWait = std::chrono::hours(1);
  Instance instance;
  ASSERT_NO_FATAL_FAILURE(instance.start(*store_, settings_));
  std::string error;
  Account viewer;
  viewer.name = "west";
  viewer.districts = {"西区"};
  const auto first = addAccountWithFirstPassword(*store_, viewer, 1000, error);
  ASSERT_TRUE(first) << error;
  const std::string address = "2001:db8:5::1";
  Browser guesser{address, {}, {}, {}, "west"};
  EXPECT_EQ(guesser.login(instance.port(), "guess").status, 401);
  EXPECT_EQ(guesser.login(instance.port(), "guess").status, 401);
  EXPECT_EQ(guesser.login(instance.port(), *first).status, 429);
  Browser admin{address, {}, {}, {}, "admin"};
  EXPECT_EQ(admin.login(instance.port(), kPassword).status, 303);
  // The same account from another network is not held back either.
  Browser elsewhere{"2001:db8:6::1", {}, {}, {}, "west"};
  EXPECT_EQ(elsewhere.login(instance.port(), *first).status, 303);
  // A device cookie is its account's: west's does not get admin past the waits of its address.
  Browser adminGuesser{"2001:db8:7::1", {}, {}, {}, "admin"};
  EXPECT_EQ(adminGuesser.login(instance.port(), "guess").status, 401);
  EXPECT_EQ(adminGuesser.login(instance.port(), "guess").status, 401);
  Browser borrowed{"2001:db8:7::1", {}, elsewhere.device, {}, "admin"};
  ASSERT_FALSE(borrowed.device.empty());
  EXPECT_EQ(borrowed.login(instance.port(), kPassword).status, 429);
  Browser westsOwn{"2001:db8:7::1", {}, elsewhere.device, {}, "west"};
  EXPECT_EQ(westsOwn.login(instance.port(), *first).status, 303);
  // A name that cannot be an account is refused without a check.
  Browser odd{"192.0.2.30", {}, {}, {}, "no.such/name"};
  EXPECT_EQ(odd.login(instance.port(), kPassword).status, 401);
}

// A database of schema version 6 with its administrator's password: after the upgrade, the same
// password logs in as admin, on both databases.
TEST_P(LoginAcrossInstances, TheAdministratorsPasswordOfVersion6LogsInAsAdmin) {
  std::string reason;
  // A folder of its own: the fixture's SQLite database is in dir_ already.
  const std::string folder = dir_.path() + "/v6";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  const auto location = testing::freshStoreLocation(GetParam(), "v6", folder, reason);
  if (!location) {
    NETCHECK_MISSING_PREREQUISITE() << "PostgreSQL not available: " << reason;
  }
  std::string error;
  const std::string old = "password of version 6";
  ASSERT_TRUE(
      testing::runStoreSql(*location,
                           testing::storeFixtureSql(NETCHECK_STORE_TESTDATA, 6, GetParam()) +
                               "UPDATE admin_settings SET value = '" + hashPassword(old, 1000) +
                               "' WHERE name = 'admin_password_hash';",
                           error))
      << error;
  auto store = openStore(*location, error);
  ASSERT_TRUE(store) << error;
  settings_.passwordFile.clear();
  settings_.generatedPasswordFile = dir_.path() + "/not-needed";
  Instance instance;
  ASSERT_NO_FATAL_FAILURE(instance.start(*store, settings_));
  EXPECT_FALSE(std::ifstream(settings_.generatedPasswordFile));  // no new password was made
  Browser admin{"192.0.2.40", {}, {}, {}, "admin"};
  ASSERT_EQ(admin.login(instance.port(), old).status, 303);
  EXPECT_EQ(admin.location, "/");
  EXPECT_EQ(admin.page(instance.port()), 200);
}

INSTANTIATE_TEST_SUITE_P(Stores, LoginAcrossInstances, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace netcheck
