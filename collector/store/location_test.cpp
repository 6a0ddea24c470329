#include "collector/store/location.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace netcheck {
namespace {

// The values of the passwords that a location holds, as written.
std::vector<std::string> secretValues(std::string_view location) {
  std::vector<std::string> out;
  for (const auto& secret : parseDatabaseLocation(location).secrets) {
    out.emplace_back(location.substr(secret.valueAt, secret.end - secret.valueAt));
  }
  return out;
}

TEST(DatabaseLocation, TellsTheDatabaseAndFindsEveryPassword) {
  struct Case {
    const char* location;
    DatabaseKind kind;
    const char* sqlitePath;
    std::vector<std::string> passwords;
  };
  const Case cases[] = {
      {"sqlite:./netcheck.db", DatabaseKind::kSqlite, "./netcheck.db", {}},
      {"sqlite:", DatabaseKind::kSqlite, "", {}},
      // A path is a path, whatever it looks like.
      {"sqlite:/srv/a:b@c?password=x", DatabaseKind::kSqlite, "/srv/a:b@c?password=x", {}},
      {"postgresql://collector@db/netcheck", DatabaseKind::kPostgres, "", {}},
      {"postgres://u:p@ss/w@rd@[::1]/db", DatabaseKind::kPostgres, "", {"p@ss/w@rd"}},
      {"postgresql://u:%41b@host/db?sslmode=require&pass%77ord=c%26d&password=e",
       DatabaseKind::kPostgres,
       "",
       {"%41b", "c%26d", "e"}},
      {"postgresql://host/db?x=a@b&password", DatabaseKind::kPostgres, "", {}},
      // Not a database this collector knows, yet its password is found, so it is never shown.
      {"mysql://root:s3cret@host/db", DatabaseKind::kUnknown, "", {"s3cret"}},
      {"SQLITE:x.db", DatabaseKind::kUnknown, "", {}},
  };
  for (const auto& c : cases) {
    const auto parsed = parseDatabaseLocation(c.location);
    EXPECT_EQ(parsed.kind, c.kind) << c.location;
    EXPECT_EQ(parsed.sqlitePath, c.sqlitePath) << c.location;
    EXPECT_EQ(secretValues(c.location), c.passwords) << c.location;
  }
  EXPECT_EQ(redactDatabaseLocation("mysql://root:s3cret@host/db"), "mysql://root:***@host/db");
}

}  // namespace
}  // namespace netcheck
