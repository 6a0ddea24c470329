// Password hashing, the administrator's password set-up, sessions and the login throttle.
#include "collector/dashboard/password.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "collector/dashboard/sessions.h"
#include "collector/store/store.h"
#include "testing/collector/processes.h"
#include "testing/common/prerequisite.h"
#include "testing/common/temp_dir.h"

namespace netcheck {
namespace {

constexpr unsigned kFast = 1000;  // rounds for tests; the default is what production uses

TEST(PasswordHash, VerifiesOnlyTheSamePasswordAndSaltsEachHash) {
  const std::string hash = hashPassword("密码 with spaces", kFast);
  EXPECT_TRUE(hash.starts_with("pbkdf2-sha256$1000$"));
  EXPECT_TRUE(verifyPassword("密码 with spaces", hash));
  EXPECT_FALSE(verifyPassword("密码 with spaces ", hash));
  EXPECT_FALSE(verifyPassword("", hash));
  EXPECT_NE(hashPassword("密码 with spaces", kFast), hash);  // a fresh salt each time
  EXPECT_EQ(std::string(hash).find("密码"), std::string::npos);
}

TEST(PasswordHash, RefusesStoredTextsThatAreNoHash) {
  const std::string good = hashPassword("pw", kFast);
  const auto parts = good.substr(good.find('$', 14) + 1);  // "SALT$HASH"
  for (const std::string& stored :
       {std::string(), std::string("pw"), "pbkdf2-sha1$1000$" + parts, "pbkdf2-sha256$0$" + parts,
        "pbkdf2-sha256$99999999999$" + parts, "pbkdf2-sha256$1000$" + parts + "$extra",
        "pbkdf2-sha256$1000$zz$" + parts.substr(parts.find('$') + 1),
        good.substr(0, good.size() - 2)}) {
    EXPECT_FALSE(verifyPassword("pw", stored)) << stored;
  }
}

TEST(PasswordHash, GeneratedPasswordsAreLongAndUnambiguous) {
  const std::string a = generatePassword();
  EXPECT_EQ(a.size(), 20U);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789"),
            std::string::npos);
  EXPECT_NE(generatePassword(), a);
}

class AdminPasswordSetUp : public ::testing::Test {
 protected:
  void SetUp() override {
    reports_ = openSqliteStore(dir_.path() + "/reports.db", error_);
    ASSERT_TRUE(reports_) << error_;
    store_ = reports_->openReader(error_);
    ASSERT_TRUE(store_) << error_;
  }
  std::string writeFile(const std::string& text) {
    const std::string path = dir_.path() + "/password";
    testing::writePrivateFile(path, text);
    return path;
  }
  testing::TempDir dir_;
  std::unique_ptr<Store> reports_;
  std::unique_ptr<Store> store_;
  std::string error_;
};

// The first password is written to a new file that only this user may read; the database keeps
// only its hash.
TEST_F(AdminPasswordSetUp, GeneratesOnceIntoANewPrivateFileAndKeepsOnlyTheHash) {
  const std::string file = dir_.path() + "/first-password";
  const auto first = setUpAdminPassword(*store_, {}, file, kFast, error_);
  ASSERT_TRUE(first) << error_;
  EXPECT_EQ(first->writtenTo, file);
  std::string generated;
  std::getline(std::ifstream(file), generated);
  ASSERT_EQ(generated.size(), 20U);
  EXPECT_TRUE(verifyPassword(generated, first->hash));
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  std::optional<std::string> stored;
  ASSERT_TRUE(store_->getSetting("admin_password_hash", stored, error_));
  EXPECT_EQ(stored, first->hash);

  // The next start finds the hash and writes nothing.
  const auto second = setUpAdminPassword(*store_, {}, dir_.path() + "/other", kFast, error_);
  ASSERT_TRUE(second) << error_;
  EXPECT_TRUE(second->writtenTo.empty());
  EXPECT_EQ(second->hash, first->hash);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/other"));
}

TEST_F(AdminPasswordSetUp, AFirstStartWithNowhereToPutThePasswordFails) {
  // No file named (PostgreSQL), or one that exists already (perhaps another database's): the
  // start fails rather than store the hash of a password nobody can read.
  EXPECT_FALSE(setUpAdminPassword(*store_, {}, {}, kFast, error_));
  EXPECT_NE(error_.find("--admin-password-file"), std::string::npos) << error_;
  const std::string existing = writeFile("old password\n");
  EXPECT_FALSE(setUpAdminPassword(*store_, {}, existing, kFast, error_));
  EXPECT_NE(error_.find(existing), std::string::npos) << error_;
  std::optional<std::string> stored;
  ASSERT_TRUE(store_->getSetting("admin_password_hash", stored, error_));
  EXPECT_FALSE(stored);
}

TEST_F(AdminPasswordSetUp, PasswordFileGivesTheFirstLineAndIsNotStored) {
  for (const std::string& text :
       {std::string("s3cret 密码\n"), std::string("s3cret 密码\r\nnext\n"),
        std::string("s3cret 密码")}) {
    const auto password = setUpAdminPassword(*store_, writeFile(text), {}, kFast, error_);
    ASSERT_TRUE(password) << error_;
    EXPECT_TRUE(password->writtenTo.empty());
    EXPECT_TRUE(verifyPassword("s3cret 密码", password->hash)) << text;
  }
  std::optional<std::string> stored;
  ASSERT_TRUE(store_->getSetting("admin_password_hash", stored, error_));
  EXPECT_FALSE(stored);

  EXPECT_FALSE(setUpAdminPassword(*store_, writeFile("\nsecond line\n"), {}, kFast, error_));
  EXPECT_FALSE(setUpAdminPassword(*store_, writeFile(""), {}, kFast, error_));

  // A named file that does not exist yet is made with a new password, mode 0600.
  const std::string made = dir_.path() + "/made";
  const auto password = setUpAdminPassword(*store_, made, {}, kFast, error_);
  ASSERT_TRUE(password) << error_;
  EXPECT_EQ(password->writtenTo, made);
  std::string text;
  std::getline(std::ifstream(made), text);
  EXPECT_TRUE(verifyPassword(text, password->hash));
  struct stat info {};
  ASSERT_EQ(stat(made.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  const auto again = setUpAdminPassword(*store_, made, {}, kFast, error_);
  ASSERT_TRUE(again) << error_;
  EXPECT_TRUE(again->writtenTo.empty());
  EXPECT_TRUE(verifyPassword(text, again->hash));
}

// As ssh does with keys: a password file that someone else could read or change is refused, and
// the message says how to set it right.
TEST_F(AdminPasswordSetUp, APasswordFileOthersCouldReadOrChangeIsRefused) {
  const std::string path = writeFile("s3cret\n");
  for (const mode_t mode : {0644U, 0640U, 0604U, 0620U, 0602U, 0660U}) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    EXPECT_FALSE(setUpAdminPassword(*store_, path, {}, kFast, error_)) << std::oct << mode;
    EXPECT_NE(error_.find("chmod 600 " + path), std::string::npos) << error_;
  }
  for (const mode_t mode : {0600U, 0400U}) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    const auto password = setUpAdminPassword(*store_, path, {}, kFast, error_);
    ASSERT_TRUE(password) << std::oct << mode << ": " << error_;
    EXPECT_TRUE(verifyPassword("s3cret", password->hash));
  }

  // Owned by another user, who could write a password of their own into it.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  if (geteuid() != 0) {
    NETCHECK_MISSING_PREREQUISITE() << "needs root to give the file to another user";
  }
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(setUpAdminPassword(*store_, path, {}, kFast, error_));
  EXPECT_NE(error_.find("chown"), std::string::npos) << error_;
  EXPECT_NE(error_.find(path), std::string::npos) << error_;
}

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  DashboardClock function() {
    return [this] { return now; };
  }
};

TEST(SessionStore, EndsAfterIdleTimeLifetimeOrRemoval) {
  using std::chrono::minutes;
  FakeClock clock;
  SessionStore sessions(minutes(30), minutes(120), clock.function());
  const auto a = sessions.create();
  EXPECT_EQ(a.token.size(), 64U);
  EXPECT_NE(a.token, a.csrf);
  EXPECT_EQ(sessions.touch(a.token), a.csrf);
  EXPECT_FALSE(sessions.touch(a.csrf));
  EXPECT_FALSE(sessions.touch(""));

  // Each request starts the idle time over, until the lifetime ends.
  for (int i = 0; i < 4; ++i) {
    clock.now += minutes(29);
    EXPECT_EQ(sessions.touch(a.token), a.csrf) << i;
  }
  clock.now += minutes(5);  // 121 minutes after the login
  EXPECT_FALSE(sessions.touch(a.token));

  const auto b = sessions.create();
  clock.now += minutes(30);
  EXPECT_FALSE(sessions.touch(b.token));

  const auto c = sessions.create();
  sessions.remove(c.token);
  EXPECT_FALSE(sessions.touch(c.token));
}

TEST(LoginThrottle, EachFailureDoublesTheWaitUpToTheCapAndASuccessClearsIt) {
  using std::chrono::seconds;
  using Verdict = LoginThrottle::Verdict;
  FakeClock clock;
  LoginThrottle::Settings settings;
  settings.freeFailures = 0;
  settings.firstWait = seconds(1);
  settings.maxWait = seconds(8);
  LoginThrottle throttle(settings, clock.function());
  // Waits after failures 1, 2, 3, 4, 5: 1, 2, 4, 8 and 8 seconds.
  for (const int wait : {1, 2, 4, 8, 8}) {
    ASSERT_EQ(throttle.reserveAttempt("192.0.2.1").verdict, Verdict::kCheck) << wait;
    const auto refused = throttle.reserveAttempt("192.0.2.1");
    EXPECT_EQ(refused.verdict, Verdict::kWait) << wait;
    EXPECT_EQ(refused.retryAfter, seconds(wait));
    EXPECT_EQ(throttle.reserveAttempt("192.0.2.2").verdict, Verdict::kCheck);  // its own count
    throttle.succeeded("192.0.2.2");
    clock.now += seconds(wait) - std::chrono::milliseconds(1);
    EXPECT_EQ(throttle.reserveAttempt("192.0.2.1").verdict, Verdict::kWait) << wait;
    clock.now += std::chrono::milliseconds(1);
  }
  // Once the wait has passed the attempt is checked; a right password clears the count.
  ASSERT_EQ(throttle.reserveAttempt("192.0.2.1").verdict, Verdict::kCheck);
  throttle.succeeded("192.0.2.1");
  EXPECT_EQ(throttle.reserveAttempt("192.0.2.1").verdict, Verdict::kCheck);
  EXPECT_EQ(throttle.reserveAttempt("192.0.2.1").retryAfter, seconds(1));

  // By default the first failure is free: a typing mistake costs nothing, the second one waits.
  LoginThrottle lenient({}, clock.function());
  EXPECT_EQ(lenient.reserveAttempt("192.0.2.9").verdict, Verdict::kCheck);
  EXPECT_EQ(lenient.reserveAttempt("192.0.2.9").verdict, Verdict::kCheck);
  EXPECT_EQ(lenient.reserveAttempt("192.0.2.9").retryAfter, seconds(1));
}

TEST(LoginThrottle, PasswordChecksAreBoundedPerSecondAcrossAllSources) {
  using Verdict = LoginThrottle::Verdict;
  FakeClock clock;
  LoginThrottle::Settings settings;
  settings.checksPerSecond = 3;
  LoginThrottle throttle(settings, clock.function());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(throttle.reserveAttempt("198.51.100." + std::to_string(i)).verdict, Verdict::kCheck);
  }
  // A fresh source is turned away too, and not counted as having failed.
  EXPECT_EQ(throttle.reserveAttempt("198.51.100.50").verdict, Verdict::kBusy);
  clock.now += std::chrono::milliseconds(340);
  EXPECT_EQ(throttle.reserveAttempt("198.51.100.50").verdict, Verdict::kCheck);
  EXPECT_EQ(throttle.reserveAttempt("198.51.100.51").verdict, Verdict::kBusy);
}

// 32 guesses at once from one source: only the free one and the next get their password checked,
// because each is counted before its check starts, not once the check has failed.
TEST(LoginThrottle, ParallelGuessesAreCountedBeforeTheirCheck) {
  LoginThrottle throttle({}, [] { return std::chrono::steady_clock::now(); });
  const std::string hash = hashPassword("the right one", kFast);
  std::atomic<int> checked{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> guesses;
  for (int i = 0; i < 32; ++i) {
    guesses.emplace_back([&, i] {
      ++ready;
      while (ready.load() < 32) {
        std::this_thread::yield();
      }
      if (throttle.reserveAttempt("198.51.100.7").verdict == LoginThrottle::Verdict::kCheck) {
        ++checked;
        EXPECT_FALSE(verifyPassword("guess " + std::to_string(i), hash));
      }
    });
  }
  for (auto& guess : guesses) {
    guess.join();
  }
  EXPECT_EQ(checked.load(), 2);
}

}  // namespace
}  // namespace netcheck
