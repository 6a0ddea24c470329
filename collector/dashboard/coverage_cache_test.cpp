// The coverage pages' cache: the same base while nothing changes, a new one as soon as the names,
// the roster's aliases or the matching rules do.
#include "collector/dashboard/coverage_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collector/roster/school_names.h"
#include "collector/store/store.h"
#include "testing/collector/stored_report.h"
#include "testing/common/temp_dir.h"

namespace netcheck {
namespace {

class CoverageCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = openStore("sqlite:" + dir_.path() + "/cache.db", error_);
    ASSERT_TRUE(store_) << error_;
    std::vector<RosterSchool> roster = {{0, "一中", "东区", ""}, {0, "二中", "西区", ""}};
    ASSERT_TRUE(store_->replaceRoster(roster, error_)) << error_;
    second_ = roster[1].id;
    report("一中");
  }

  void report(const std::string& school) {
    std::vector<ReportRow> rows = {storedReport(school, "2024-03-02T08:00:00.000000Z")};
    std::vector<std::int64_t> ids;
    ASSERT_TRUE(store_->insert(rows, ids, error_)) << error_;
  }

  // The base as a page gets it, and each school's reports in it, by name.
  std::shared_ptr<const CoverageBase> load() {
    CampaignData campaign;
    EXPECT_TRUE(loadCampaign(*store_, campaign, error_)) << error_;
    return cache_.base(campaign);
  }
  static std::map<std::string, std::int64_t> reports(const CoverageBase& base) {
    std::map<std::string, std::int64_t> out;
    for (const auto& school : base.schools) {
      out[school.school.name] = school.reports;
    }
    return out;
  }

  testing::TempDir dir_;
  std::string error_;
  std::unique_ptr<Store> store_;
  std::int64_t second_ = 0;
  CoverageCache cache_;
};

using Counts = std::map<std::string, std::int64_t>;

TEST_F(CoverageCacheTest, KeepsItsBaseUntilTheNamesOrTheMatchingChange) {
  const auto first = load();
  EXPECT_EQ((reports(*first)), (Counts{{"一中", 1}, {"二中", 0}}));
  EXPECT_EQ(load(), first);  // nothing changed: not computed again

  report("二中");  // a new report
  const auto second = load();
  EXPECT_NE(second, first);
  EXPECT_EQ((reports(*second)), (Counts{{"一中", 1}, {"二中", 1}}));
  EXPECT_EQ((reports(*first)), (Counts{{"一中", 1}, {"二中", 0}}));  // a holder's stays as it was

  report("第二中学");  // a name no school has yet
  EXPECT_EQ((reports(*load())), (Counts{{"一中", 1}, {"二中", 1}}));
  // An alias changes the matching, not the names.
  ASSERT_TRUE(store_->putAlias({normalizeSchoolName("第二中学"), second_}, error_)) << error_;
  EXPECT_EQ((reports(*load())), (Counts{{"一中", 1}, {"二中", 2}}));

  report("一中（本部）");
  EXPECT_EQ((reports(*load())), (Counts{{"一中", 1}, {"二中", 2}}));
  // So does a matching rule.
  ASSERT_TRUE(store_->putSetting(std::string(kIgnoreBracketSetting), "1", error_)) << error_;
  const auto last = load();
  EXPECT_EQ((reports(*last)), (Counts{{"一中", 2}, {"二中", 2}}));
  EXPECT_EQ(load(), last);
}

}  // namespace
}  // namespace netcheck
