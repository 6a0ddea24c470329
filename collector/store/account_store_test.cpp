// The accounts against both stores: SQLite in a temporary folder and a throw-away PostgreSQL
// server. Every change that must end an account's sessions raises its generation.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector/store/store.h"
#include "testing/collector/pg_cluster.h"
#include "testing/common/prerequisite.h"
#include "testing/common/temp_dir.h"

namespace netcheck {
namespace {

// Parameterised by "sqlite" or "postgresql", so each test runs once against each backend with a
// fresh database.
class AccountStore : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string reason;
    // An empty result means the backend could not be set up; `reason` says why.
    const auto location = testing::freshStoreLocation(GetParam(), "accounts", dir_.path(), reason);
    if (!location) {
      // The test is reported as lacking its prerequisite, with the reason given.
      NETCHECK_MISSING_PREREQUISITE() << "PostgreSQL not available: " << reason;
    }
    writer_ = openStore(*location, error_);
    ASSERT_TRUE(writer_) << error_;
    // A second connection sees what the first one changed: as another instance would.
    store_ = writer_->openReader(error_);
    ASSERT_TRUE(store_) << error_;
  }

  // Reads through the second connection, so each check also shows that the writer's change is
  // visible to another connection. A missing account fails the test, but a default Account is
  // still returned so that the later checks run.
  Account read(const std::string& name) {
    std::optional<Account> account;
    EXPECT_TRUE(store_->getAccount(name, account, error_)) << error_;
    EXPECT_TRUE(account) << name;
    return account.value_or(Account{});
  }

  testing::TempDir dir_;
  std::unique_ptr<Store> writer_;
  std::unique_ptr<Store> store_;
  std::string error_;
};

TEST_P(AccountStore, AddsReadsAndListsAccountsWithTheirDistricts) {
  // Positional fields, as the checks below confirm: name, display name, hash, role, districts,
  // then disabled false, generation 1 and mustChangePassword true.
  const Account viewer{"east-1",         "东区 王老师", "hash-1", AccountRole::kViewer,
                       {"东区", "南区"}, false,         1,        true};
  bool added = false;
  ASSERT_TRUE(writer_->addAccount(viewer, added, error_)) << error_;
  EXPECT_TRUE(added);
  // Only four fields are given; the listing below shows that its districts stay empty.
  ASSERT_TRUE(
      writer_->addAccount({"boss", "Boss", "hash-2", AccountRole::kAdministrator}, added, error_))
      << error_;
  EXPECT_TRUE(added);

  const auto east = read("east-1");
  EXPECT_EQ(east.displayName, "东区 王老师");
  EXPECT_EQ(east.passwordHash, "hash-1");
  EXPECT_EQ(east.role, AccountRole::kViewer);
  EXPECT_EQ(east.districts, (std::vector<std::string>{"东区", "南区"}));
  EXPECT_FALSE(east.disabled);
  EXPECT_TRUE(east.mustChangePassword);
  EXPECT_EQ(east.generation, 1);

  // A name that is taken keeps its account as it was.
  ASSERT_TRUE(writer_->addAccount({"east-1", "other", "hash-3", AccountRole::kAdministrator}, added,
                                  error_))
      << error_;
  // A taken name is no error: the call succeeds and reports it through `added`.
  EXPECT_FALSE(added);
  EXPECT_EQ(read("east-1").passwordHash, "hash-1");
  EXPECT_EQ(read("east-1").districts.size(), 2U);

  std::vector<Account> all;
  ASSERT_TRUE(store_->listAccounts(all, error_)) << error_;
  // The listing is ordered by name: "boss" comes first though it was added second.
  ASSERT_EQ(all.size(), 2U);
  EXPECT_EQ(all[0].name, "boss");
  EXPECT_EQ(all[0].role, AccountRole::kAdministrator);
  EXPECT_TRUE(all[0].districts.empty());
  EXPECT_EQ(all[1].name, "east-1");

  std::optional<Account> none;
  // An unknown name is success with an empty optional.
  ASSERT_TRUE(store_->getAccount("nobody", none, error_)) << error_;
  EXPECT_FALSE(none);
}

// The generation starts at 1. The two password changes and the disabling raise it by one each,
// 1→2→3→4, whether or not mustChangePassword is set.
TEST_P(AccountStore, PasswordChangesAndDisablingRaiseTheGeneration) {
  bool added = false;
  ASSERT_TRUE(writer_->addAccount(
      {"t", "T", "first", AccountRole::kViewer, {"东区"}, false, 1, true}, added, error_))
      << error_;
  bool found = false;
  ASSERT_TRUE(writer_->setAccountPassword("t", "second", false, found, error_)) << error_;
  EXPECT_TRUE(found);
  auto account = read("t");
  EXPECT_EQ(account.passwordHash, "second");
  EXPECT_FALSE(account.mustChangePassword);
  EXPECT_EQ(account.generation, 2);

  ASSERT_TRUE(writer_->setAccountPassword("t", "reset", true, found, error_)) << error_;
  account = read("t");
  EXPECT_TRUE(account.mustChangePassword);
  EXPECT_EQ(account.generation, 3);

  ASSERT_TRUE(writer_->disableAccount("t", found, error_)) << error_;
  EXPECT_TRUE(found);
  account = read("t");
  EXPECT_TRUE(account.disabled);
  EXPECT_EQ(account.generation, 4);
  EXPECT_EQ(account.passwordHash, "reset");

  // Unknown names succeed with `found` false.
  ASSERT_TRUE(writer_->disableAccount("nobody", found, error_)) << error_;
  EXPECT_FALSE(found);
  ASSERT_TRUE(writer_->setAccountPassword("nobody", "x", false, found, error_)) << error_;
  EXPECT_FALSE(found);
}

// Each instance is named after its backend, e.g. "sqlite".
INSTANTIATE_TEST_SUITE_P(Stores, AccountStore, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace netcheck
