// Password hashing, the administrator's password set-up, reset and reload, and sessions.
#include "collector/dashboard/password.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

// Hashes stored before stay good whatever computes them: PBKDF2-HMAC-SHA256 as RFC 7914 gives it
// (its first 32 bytes), and a password longer than the hash's 64-byte block.
TEST(PasswordHash, VerifiesKnownAnswers) {
  const struct {
    std::string password;
    std::string stored;
  } cases[] = {
      {"passwd",
       "pbkdf2-sha256$1$73616c74$55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"},
      {"Password",
       "pbkdf2-sha256$80000$4e61436c$"
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"},
      {[] {
         std::string text;
         for (int i = 0; i < 20; ++i) {
           text += "密码";
         }
         return text;
       }(),
       "pbkdf2-sha256$1000$000102030405060708090a0b0c0d0e0f$"
       "ad75d97961c6922a3f3e132f4dde0efd4b26d1ea6bca06753146e7b1867dbaf0"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(verifyPassword(c.password, c.stored)) << c.stored;
    EXPECT_FALSE(verifyPassword(c.password + "x", c.stored)) << c.stored;
  }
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
  // The password hash of the account "admin", nothing when there is no such account.
  bool readAdminHash(std::optional<std::string>& hash) {
    std::optional<Account> admin;
    if (!store_->getAccount(kAdminAccount, admin, error_)) {
      return false;
    }
    hash = admin ? std::optional(admin->passwordHash) : std::nullopt;
    return true;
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
  ASSERT_TRUE(readAdminHash(stored));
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
  ASSERT_TRUE(readAdminHash(stored));
  EXPECT_FALSE(stored);
}

// The file's first line becomes the stored password, so that every instance checks the same hash
// and agrees on its generation; the same line read again keeps the hash, and with it the sessions.
TEST_F(AdminPasswordSetUp, PasswordFileSetsTheStoredPasswordOnlyWhenItChanges) {
  std::optional<std::string> stored;
  std::string first;
  for (const std::string& text :
       {std::string("s3cret 密码\n"), std::string("s3cret 密码\r\nnext\n"),
        std::string("s3cret 密码")}) {
    const auto password = setUpAdminPassword(*store_, writeFile(text), {}, kFast, error_);
    ASSERT_TRUE(password) << error_;
    EXPECT_TRUE(password->writtenTo.empty());
    EXPECT_TRUE(verifyPassword("s3cret 密码", password->hash)) << text;
    ASSERT_TRUE(readAdminHash(stored));
    EXPECT_EQ(stored, password->hash);
    if (first.empty()) {
      first = password->hash;
    }
    EXPECT_EQ(password->hash, first) << "the same password keeps its hash: " << text;
  }

  EXPECT_FALSE(setUpAdminPassword(*store_, writeFile("\nsecond line\n"), {}, kFast, error_));
  EXPECT_FALSE(setUpAdminPassword(*store_, writeFile(""), {}, kFast, error_));

  // On SIGHUP: a new first line is a new password and a new generation; the same one is not.
  bool changed = true;
  ASSERT_TRUE(reloadAdminPasswordFile(*store_, writeFile("s3cret 密码\n"), kFast, changed, error_));
  EXPECT_FALSE(changed);
  ASSERT_TRUE(reloadAdminPasswordFile(*store_, writeFile("new one\n"), kFast, changed, error_));
  EXPECT_TRUE(changed);
  ASSERT_TRUE(readAdminHash(stored));
  EXPECT_TRUE(verifyPassword("new one", stored.value_or("")));
  EXPECT_NE(passwordGeneration(*stored), passwordGeneration(first));
  // An empty first line changes nothing.
  EXPECT_FALSE(reloadAdminPasswordFile(*store_, writeFile("\n"), kFast, changed, error_));
  EXPECT_TRUE(verifyPassword("new one", readStoredPassword(*store_, error_).value_or("")));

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
  EXPECT_EQ(again->hash, password->hash);
}

// The way back in from the server: a new password in a new private file, its hash stored.
TEST_F(AdminPasswordSetUp, ResetWritesANewPrivateFileAndStoresItsHash) {
  ASSERT_TRUE(setUpAdminPassword(*store_, {}, dir_.path() + "/first", kFast, error_)) << error_;
  const std::string before = readStoredPassword(*store_, error_).value_or("");
  const std::string file = dir_.path() + "/reset";
  ASSERT_TRUE(resetAdminPassword(*store_, file, kFast, error_)) << error_;
  std::string text;
  std::getline(std::ifstream(file), text);
  EXPECT_EQ(text.size(), 20U);
  const std::string after = readStoredPassword(*store_, error_).value_or("");
  EXPECT_TRUE(verifyPassword(text, after));
  EXPECT_NE(passwordGeneration(after), passwordGeneration(before));
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  // A file in the way is never overwritten, and then nothing changes.
  EXPECT_FALSE(resetAdminPassword(*store_, file, kFast, error_));
  EXPECT_NE(error_.find(file), std::string::npos) << error_;
  EXPECT_EQ(readStoredPassword(*store_, error_).value_or(""), after);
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
  const auto a = sessions.create("admin", "g1");
  EXPECT_EQ(a.token.size(), 64U);
  EXPECT_NE(a.token, a.csrf);
  EXPECT_EQ(sessions.touch(a.token, "g1"), a.csrf);
  EXPECT_FALSE(sessions.touch(a.csrf, "g1"));
  EXPECT_FALSE(sessions.touch("", "g1"));

  // Each request starts the idle time over, until the lifetime ends.
  for (int i = 0; i < 4; ++i) {
    clock.now += minutes(29);
    EXPECT_EQ(sessions.touch(a.token, "g1"), a.csrf) << i;
  }
  clock.now += minutes(5);  // 121 minutes after the login
  EXPECT_FALSE(sessions.touch(a.token, "g1"));

  const auto b = sessions.create("admin", "g1");
  clock.now += minutes(30);
  EXPECT_FALSE(sessions.touch(b.token, "g1"));

  const auto c = sessions.create("admin", "g1");
  sessions.remove(c.token);
  EXPECT_FALSE(sessions.touch(c.token, "g1"));

  // A new password (a new generation) ends the session for good, also if asked with the old one.
  const auto d = sessions.create("admin", "g1");
  EXPECT_FALSE(sessions.touch(d.token, "g2"));
  EXPECT_FALSE(sessions.touch(d.token, "g1"));
}

}  // namespace
}  // namespace netcheck
