// The audit trail and account changes against both stores: SQLite in a temporary folder and a
// throw-away PostgreSQL server.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector/store/store.h"
#include "common/text/utf8.h"
#include "testing/collector/pg_cluster.h"
#include "testing/common/prerequisite.h"
#include "testing/common/temp_dir.h"

namespace netcheck {
namespace {

class AuditStore : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string reason;
    const auto location = testing::freshStoreLocation(GetParam(), "audit", dir_.path(), reason);
    if (!location) {
      NETCHECK_MISSING_PREREQUISITE() << "PostgreSQL not available: " << reason;
    }
    store_ = openStore(*location, error_);
    ASSERT_TRUE(store_) << error_;
  }

  // One page from the newest entry: no id bound, offset 0, up to 1000 entries. The check that
  // total equals the row count holds only while fewer than 1000 match.
  std::vector<AuditEntry> all(const AuditFilter& filter = {}) {
    AuditPage page;
    EXPECT_TRUE(store_->findAudit(filter, 0, 0, 1000, page, error_)) << error_;
    EXPECT_EQ(page.total, static_cast<std::int64_t>(page.rows.size()));
    return page.rows;
  }

  Account read(const std::string& name) {
    std::optional<Account> account;
    EXPECT_TRUE(store_->getAccount(name, account, error_)) << error_;
    EXPECT_TRUE(account) << name;
    return account.value_or(Account{});
  }

  testing::TempDir dir_;
  std::unique_ptr<Store> store_;
  std::string error_;
};

TEST_P(AuditStore, AFailedLoginFloodBecomesOneRowPerNameNetworkAndMinute) {
  // All 250 calls fall in minute 10:15, with the seconds cycling 00..59, for one name and one
  // network.
  constexpr int kFlood = 250;
  for (int i = 0; i < kFlood; ++i) {
    // Zero-pads the second: i = 7 gives "07", and i = 65 gives "05".
    const std::string second = (i % 60 < 10 ? "0" : "") + std::to_string(i % 60);
    ASSERT_TRUE(store_->countFailedLogin("unknown", "203.0.113.9",
                                         "2026-05-01T10:15:" + second + ".000000Z", error_))
        << error_;
  }
  // Another minute, another network and another name each make a row of their own.
  for (const auto& [actor, network, at] :
       {std::tuple{"unknown", "203.0.113.9", "2026-05-01T10:16:00.000000Z"},
        std::tuple{"unknown", "2001:db8:1:2::/64", "2026-05-01T10:15:30.000000Z"},
        std::tuple{"east", "203.0.113.9", "2026-05-01T10:15:30.000000Z"}}) {
    // Each of these differs from the flood in exactly one of minute, network and name.
    ASSERT_TRUE(store_->countFailedLogin(actor, network, at, error_)) << error_;
  }
  const auto rows = all({.kind = "login-failed"});
  ASSERT_EQ(rows.size(), 4U);
  const AuditEntry& flood = rows.back();  // the first one written
  EXPECT_EQ(flood.actor, "unknown");
  EXPECT_EQ(flood.address, "203.0.113.9");
  EXPECT_EQ(flood.kind, AuditKind::kLoginFailed);
  // The one row stands for all 250 attempts.
  EXPECT_EQ(flood.times, kFlood);
  EXPECT_EQ(flood.at, "2026-05-01T10:15:00.000000Z");  // the minute's first attempt
  // Every other row stands for a single attempt.
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
    EXPECT_EQ(rows[i].times, 1);
  }
}

TEST_P(AuditStore, ReadsNewestFirstByPersonAndKindInPages) {
  // No time is given; the check below expects each stored entry to carry a 27-character time
  // anyway.
  const std::vector<AuditEntry> written = {
      {.actor = "admin", .address = "192.0.2.1", .kind = AuditKind::kLogin},
      {.actor = "admin",
       .address = "192.0.2.1",
       .kind = AuditKind::kRosterImport,
       .detail = "120 所学校"},
      {.actor = "boss", .address = "192.0.2.7", .kind = AuditKind::kExport, .detail = "CSV"},
      {.actor = "admin", .address = "192.0.2.1", .kind = AuditKind::kExport, .detail = "JSON"},
  };
  for (const auto& entry : written) {
    ASSERT_TRUE(store_->recordAudit(entry, error_)) << error_;
  }
  const auto every = all();
  ASSERT_EQ(every.size(), 4U);
  // Newest first: the last entry written ("JSON") is at index 0, and the first one (the login) is
  // at index 3.
  EXPECT_EQ(every[0].detail, "JSON");
  EXPECT_EQ(every[3].kind, AuditKind::kLogin);
  EXPECT_EQ(every[3].kindName, "login");
  EXPECT_EQ(every[1].actor, "boss");
  EXPECT_EQ(every[1].address, "192.0.2.7");
  EXPECT_EQ(every[0].at.size(), 27U);  // "YYYY-MM-DDTHH:MM:SS.ffffffZ"

  struct Case {
    AuditFilter filter;
    std::vector<std::string> details;
  };
  // The expected details are listed newest first. The admin login has no detail, hence the "".
  for (const auto& [filter, details] : std::vector<Case>{
           {{.actor = "admin"}, {"JSON", "120 所学校", ""}},
           {{.kind = "export"}, {"JSON", "CSV"}},
           {{.actor = "admin", .kind = "export"}, {"JSON"}},
           {{.actor = "nobody"}, {}},
       }) {
    std::vector<std::string> got;
    for (const auto& entry : all(filter)) {
      got.push_back(entry.detail);
    }
    EXPECT_EQ(got, details) << filter.actor << " " << filter.kind;
  }

  AuditPage page;
  // Arguments are filter, id bound, offset and limit. Offset 1 and limit 2 skip "JSON" and give
  // "CSV" and the roster import, while the total still counts all 4.
  ASSERT_TRUE(store_->findAudit({}, 0, 1, 2, page, error_)) << error_;
  EXPECT_EQ(page.total, 4);
  ASSERT_EQ(page.rows.size(), 2U);
  EXPECT_EQ(page.rows[0].detail, "CSV");
  // Only entries with an id below the boss's export: the roster import and the login.
  ASSERT_TRUE(store_->findAudit({}, every[1].id, 0, 10, page, error_)) << error_;
  EXPECT_EQ(page.rows.size(), 2U);  // below the second newest
}

TEST_P(AuditStore, CutsLongTextsAndDeletesOnlyEntriesBeforeTheCutoff) {
  // Explicit times, so that the cutoff falls between the two entries.
  ASSERT_TRUE(store_->recordAudit({.at = "2025-01-01T00:00:00.000000Z",
                                   .actor = "admin",
                                   .kind = AuditKind::kSettingChange,
                                   .detail = "old"},
                                  error_))
      << error_;
  ASSERT_TRUE(store_->recordAudit({.at = "2026-01-01T00:00:00.000000Z",
                                   .actor = "admin",
                                   .kind = AuditKind::kSettingChange,
                                   // Too long, and not even valid UTF-8.
                                   .detail = "新" + std::string(3000, '\xe4')},
                                  error_))
      << error_;
  std::size_t deleted = 0;
  ASSERT_TRUE(store_->deleteAuditBefore("2025-12-31T23:59:59.000000Z", 100, deleted, error_))
      << error_;
  // Only the 2025-01-01 entry lies before the cutoff.
  EXPECT_EQ(deleted, 1U);
  const auto left = all();
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left[0].at, "2026-01-01T00:00:00.000000Z");
  // The detail is cut to at most kMaxAuditFieldBytes and to within 3 bytes of it, so the cut lands
  // at the start of a character.
  EXPECT_LE(left[0].detail.size(), kMaxAuditFieldBytes);
  EXPECT_GT(left[0].detail.size(), kMaxAuditFieldBytes - 3);
  // The valid "新" is kept, and the invalid bytes after it read back as U+FFFD.
  EXPECT_TRUE(left[0].detail.starts_with("新\uFFFD"));
  EXPECT_TRUE(isValidUtf8(left[0].detail));
}

TEST_P(AuditStore, UpdatingAnAccountReplacesItsDistrictsAndEndsItsSessions) {
  // Here the generation starts at 4.
  bool added = false;
  ASSERT_TRUE(store_->addAccount(
      {"east", "东区", "hash", AccountRole::kViewer, {"东区", "南区"}, false, 4, false}, added,
      error_))
      << error_;
  bool found = false;
  // A new display name with new districts raises the generation 4→5 and leaves the hash alone.
  ASSERT_TRUE(store_->updateAccount({.name = "east",
                                     .displayName = "东区 李老师",
                                     .role = AccountRole::kViewer,
                                     .districts = {"西区"}},
                                    found, error_))
      << error_;
  EXPECT_TRUE(found);
  Account east = read("east");
  EXPECT_EQ(east.displayName, "东区 李老师");
  EXPECT_EQ(east.districts, std::vector<std::string>{"西区"});
  EXPECT_EQ(east.generation, 5);
  EXPECT_EQ(east.passwordHash, "hash");

  // Becoming an administrator drops the districts and raises the generation 5→6.
  ASSERT_TRUE(
      store_->updateAccount({.name = "east", .role = AccountRole::kAdministrator}, found, error_))
      << error_;
  east = read("east");
  EXPECT_EQ(east.role, AccountRole::kAdministrator);
  EXPECT_TRUE(east.districts.empty());
  EXPECT_EQ(east.generation, 6);

  // A new display name alone, the same districts in another order: the sessions go on.
  ASSERT_TRUE(store_->updateAccount(
      {.name = "east", .displayName = "东区", .role = AccountRole::kAdministrator}, found, error_))
      << error_;
  EXPECT_EQ(read("east").generation, 6);
  EXPECT_EQ(read("east").displayName, "东区");
  // Districts set where there were none: 6→7.
  ASSERT_TRUE(store_->updateAccount(
      {.name = "east", .role = AccountRole::kViewer, .districts = {"南区", "北区"}}, found, error_))
      << error_;
  EXPECT_EQ(read("east").generation, 7);
  // The same two districts, reordered and with a duplicate, do not raise the generation. They read
  // back once each, as 北区 then 南区.
  ASSERT_TRUE(store_->updateAccount(
      {.name = "east", .role = AccountRole::kViewer, .districts = {"北区", "南区", "北区"}}, found,
      error_))
      << error_;
  east = read("east");
  EXPECT_EQ(east.generation, 7);
  EXPECT_EQ(east.districts, (std::vector<std::string>{"北区", "南区"}));

  // An unknown name is no error, only `found` false.
  ASSERT_TRUE(store_->updateAccount({.name = "nobody"}, found, error_)) << error_;
  EXPECT_FALSE(found);
}

INSTANTIATE_TEST_SUITE_P(Stores, AuditStore, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace netcheck
