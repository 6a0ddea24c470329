// The account command on both databases, run in this process with its output captured.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector/dashboard/accounts.h"
#include "collector/dashboard/password.h"
#include "collector/maintenance.h"
#include "collector/store/store.h"
#include "testing/collector/pg_cluster.h"
#include "testing/common/prerequisite.h"
#include "testing/common/temp_dir.h"

namespace netcheck {
namespace {

// Runs the account command in this process against a fresh store of each kind, SQLite and
// PostgreSQL, and captures its standard output and error in temporary files. It then opens the
// store directly to check the accounts and the audit trail the command left. SetUp gets a store
// location, or marks the test as lacking a prerequisite when PostgreSQL is missing. run() adds
// "--db location" to every argument list, so every call works on that one store. account() reads
// an account back and gives a default Account when it is missing, so the expectations fail instead
// of the test crashing.
struct CommandRun {
  int status = -1;
  std::string out;
  std::string err;
};

// The command left the file position at the end of what it wrote, so the file is rewound first. It
// is then read in 4096-byte chunks until fread returns 0. A file the command never wrote to gives
// an empty string.
std::string readBack(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, n);
  }
  return text;
}

class AccountCommand : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string reason;
    const auto location =
        testing::freshStoreLocation(GetParam(), "account_cli", dir_.path(), reason);
    if (!location) {
      NETCHECK_MISSING_PREREQUISITE() << "PostgreSQL not available: " << reason;
    }
    location_ = *location;
  }

  CommandRun run(std::vector<std::string> args) {
    // "--db" goes after the caller's arguments, so the command always sees it last.
    args.insert(args.end(), {"--db", location_});
    // Each stream gets its own temporary file, closed by fclose when the pointer leaves scope.
    // Output and errors are read back separately only after the command has returned.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::tmpfile(), &std::fclose);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> err(std::tmpfile(), &std::fclose);
    CommandRun result;
    result.status = runAccountCommand(args, out.get(), err.get());
    result.out = readBack(out.get());
    result.err = readBack(err.get());
    return result;
  }

  Account account(const std::string& name) {
    std::string error;
    auto store = openStore(location_, error);
    EXPECT_TRUE(store) << error;
    std::optional<Account> found;
    EXPECT_TRUE(store && store->getAccount(name, found, error)) << error;
    return found.value_or(Account{});
  }

  testing::TempDir dir_;
  std::string location_;
};

// The first password is the only thing on standard output, and it is the account's.
std::string firstPassword(const CommandRun& run) {
  EXPECT_EQ(run.status, 0) << run.err;
  // 21 bytes is a 20-character password followed by its newline; the substring below drops that
  // newline.
  EXPECT_EQ(run.out.size(), 21U) << run.out;
  EXPECT_EQ(run.out.back(), '\n');
  return run.out.substr(0, run.out.size() - 1);
}

TEST_P(AccountCommand, AddListResetAndDisable) {
  const auto added = firstPassword(run({"add", "east-1", "--role", "viewer", "--district", "东区",
                                        "--district", "南区", "--display-name", "王老师"}));
  auto east = account("east-1");
  EXPECT_TRUE(verifyPassword(added, east.passwordHash));
  EXPECT_EQ(east.role, AccountRole::kViewer);
  EXPECT_EQ(east.districts, (std::vector<std::string>{"东区", "南区"}));
  EXPECT_EQ(east.displayName, "王老师");
  EXPECT_TRUE(east.mustChangePassword);
  const auto boss = firstPassword(run({"add", "boss", "--role", "administrator"}));
  EXPECT_NE(boss, added);
  EXPECT_EQ(account("boss").role, AccountRole::kAdministrator);

  // Lines come one per account, boss before east-1 although boss was added second. The
  // tab-separated fields are name, role, display name (the name again for boss, which was given
  // none), districts joined by commas, and state.
  const auto listed = run({"list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "boss\tadministrator\tboss\t\tactive, first password not changed yet\n"
            "east-1\tviewer\t王老师\t东区,南区\tactive, first password not changed yet\n");

  // A reset gives a new first password and ends what the old one opened.
  const std::string before = accountGeneration(account("east-1"));
  // Taken before the reset, so a changed generation shows that sessions opened with the old
  // password end.
  const auto reset = firstPassword(run({"reset-password", "east-1"}));
  east = account("east-1");
  EXPECT_TRUE(verifyPassword(reset, east.passwordHash));
  EXPECT_FALSE(verifyPassword(added, east.passwordHash));
  EXPECT_NE(accountGeneration(east), before);

  const auto disabled = run({"disable", "east-1"});
  EXPECT_EQ(disabled.status, 0) << disabled.err;
  EXPECT_TRUE(disabled.out.empty());
  EXPECT_TRUE(account("east-1").disabled);
  // Disabling raises the stored generation by exactly one over its value after the reset.
  EXPECT_EQ(account("east-1").generation, east.generation + 1);

  // Each change left one entry in the audit trail, under the user who ran the command; the list
  // left none.
  std::string error;
  auto store = openStore(location_, error);
  ASSERT_TRUE(store) << error;
  AuditPage trail;
  ASSERT_TRUE(store->findAudit({}, 0, 0, 100, trail, error)) << error;
  std::vector<std::string> details;
  for (const auto& entry : trail.rows) {
    EXPECT_EQ(entry.kind, AuditKind::kAccountChange);
    EXPECT_EQ(entry.actor, commandLineActor());
    EXPECT_EQ(entry.address, "command line");
    details.push_back(entry.detail);
  }
  // Entries come newest first: the disable, the reset, then the two adds in reverse order. The
  // administrator's entry names no districts.
  EXPECT_EQ(details, (std::vector<std::string>{"停用账号 east-1", "重置账号 east-1 的密码",
                                               "添加账号 boss（administrator）",
                                               "添加账号 east-1（viewer，区县：东区，南区）"}));
}

TEST_P(AccountCommand, RefusesWhatItCannotDo) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // "taken" must exist before the cases run, so that adding it again is refused as a duplicate.
  ASSERT_EQ(run({"add", "taken", "--role", "administrator"}).status, 0);
  // In these cases, status 2 goes with arguments wrong in form or combination, including disabling
  // "admin". Status 1 goes with a name that is malformed, already taken or unknown. No case may
  // print anything on standard output.
  const std::vector<Case> cases = {
      {{"add", "x", "--role", "owner"}, 2},
      {{"add", "x"}, 2},
      {{"add", "x", "--role", "viewer"}, 2},  // a viewer without a district sees nothing
      {{"add", "x", "--role", "administrator", "--district", "东区"}, 2},
      {{"add", "bad.name", "--role", "administrator"}, 1},
      {{"add", "taken", "--role", "administrator"}, 1},
      {{"disable", "nobody"}, 1},
      {{"reset-password", "nobody"}, 1},
      {{"list", "extra"}, 2},
      {{"remove", "taken"}, 2},
      {{"disable", "taken", "--role", "viewer"}, 2},
      {{"disable", "admin"}, 2},  // the way back in
  };
  for (const auto& c : cases) {
    const auto result = run(c.args);
    // The subcommand and the argument count identify which case failed.
    EXPECT_EQ(result.status, c.status) << c.args[0] << " " << c.args.size() << ": " << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
  }
  EXPECT_FALSE(account("taken").disabled);
  std::string error;
  auto store = openStore(location_, error);
  ASSERT_TRUE(store) << error;
  AuditPage trail;
  ASSERT_TRUE(store->findAudit({}, 0, 0, 100, trail, error)) << error;
  // One entry means no refused case reached the audit trail.
  EXPECT_EQ(trail.total, 1);  // the first add alone: nothing refused is recorded
}

// Each instantiation is named after its store kind, giving test names ending in "sqlite" and
// "postgresql".
INSTANTIATE_TEST_SUITE_P(Stores, AccountCommand, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace netcheck
