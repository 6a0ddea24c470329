// The schema's steps are fixed text. Steps 1 to K of each database make what schema version K made,
// as the databases frozen in testdata/ show it, and a database upgraded from any of them ends with
// the schema of a fresh one: the catalogs are compared, object by object.
#include "collector/store/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "collector/store/sql_dialect.h"
#include "collector/store/store.h"
#include "testing/collector/pg_cluster.h"
#include "testing/collector/store_sql.h"
#include "testing/common/prerequisite.h"
#include "testing/common/temp_dir.h"

namespace netcheck {
namespace {

// The catalog without the table of applied versions, which the upgrade makes rather than a step.
std::vector<std::string> catalogOfSteps(const std::string& location) {
  std::string error;
  auto lines = testing::schemaCatalog(location, error);
  EXPECT_FALSE(lines.empty()) << error;
  std::erase_if(lines, [](const std::string& line) {
    return line.find("schema_migrations") != std::string::npos;
  });
  return lines;
}

class SchemaSteps : public ::testing::TestWithParam<std::string> {
 protected:
  // A new empty database, or nothing when PostgreSQL cannot run (the test then stops).
  std::optional<std::string> emptyDatabase(const std::string& purpose) {
    dirs_.emplace_back();
    std::string reason;
    auto location = testing::freshStoreLocation(GetParam(), purpose, dirs_.back().path(), reason);
    missing_ = location ? "" : reason;
    return location;
  }
  // A database built from the frozen SQL of `version`.
  std::optional<std::string> frozenDatabase(int version) {
    auto location = emptyDatabase("frozen");
    std::string error;
    const auto sql = testing::storeFixtureSql(NETCHECK_STORE_TESTDATA, version, GetParam());
    EXPECT_FALSE(sql.empty()) << "no frozen database of version " << version;
    EXPECT_TRUE(!location || testing::runStoreSql(*location, sql, error)) << error;
    return location;
  }
  const SqlDialect& dialect() const {
    return GetParam() == "sqlite" ? sqliteDialect() : postgresDialect();
  }

  std::deque<testing::TempDir> dirs_;  // a deque: a TempDir never moves
  std::string missing_;
};

TEST_P(SchemaSteps, FirstStepsMakeWhatEachFrozenVersionMade) {
  const auto steps = dialect().migrations();
  ASSERT_EQ(static_cast<int>(steps.size()), latestSchemaVersion());
  for (int version = 1; version <= latestSchemaVersion(); ++version) {
    SCOPED_TRACE("version " + std::to_string(version));
    const auto stepped = emptyDatabase("steps");
    if (!stepped) {
      NETCHECK_MISSING_PREREQUISITE() << "PostgreSQL not available: " << missing_;
    }
    std::string sql;
    for (int step = 0; step < version; ++step) {
      sql += steps[static_cast<std::size_t>(step)];
    }
    std::string error;
    ASSERT_TRUE(testing::runStoreSql(*stepped, sql, error)) << error;
    const auto frozen = frozenDatabase(version);
    ASSERT_TRUE(frozen);
    EXPECT_EQ(catalogOfSteps(*stepped), catalogOfSteps(*frozen));
  }
}

TEST_P(SchemaSteps, UpgradeFromEveryFrozenVersionEndsWithTheFreshSchema) {
  const auto fresh = emptyDatabase("fresh");
  if (!fresh) {
    NETCHECK_MISSING_PREREQUISITE() << "PostgreSQL not available: " << missing_;
  }
  std::string error;
  ASSERT_TRUE(openStore(*fresh, error)) << error;
  const auto freshCatalog = testing::schemaCatalog(*fresh, error);
  ASSERT_FALSE(freshCatalog.empty()) << error;
  for (int version = 1; version <= latestSchemaVersion(); ++version) {
    SCOPED_TRACE("from version " + std::to_string(version));
    const auto upgraded = frozenDatabase(version);
    ASSERT_TRUE(upgraded);
    auto store = openStore(*upgraded, error);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(store->schemaVersion(), latestSchemaVersion());
    EXPECT_EQ(testing::schemaCatalog(*upgraded, error), freshCatalog) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, SchemaSteps, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace netcheck
