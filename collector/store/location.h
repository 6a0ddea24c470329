#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

// Where the collector keeps its reports, as --db gives it: "sqlite:PATH", or a "postgresql://" /
// "postgres://" address. The one reader of that text; everything that looks at a location (the
// store, the options, the backup command, the health check) asks it.
enum class DatabaseKind { kUnknown, kSqlite, kPostgres };

// A password inside a location: location[from, end) is what hides it, the value alone (after
// "user:") for the credentials, the whole "name=value" for a password parameter, whose value
// starts at `valueAt`.
struct LocationSecret {
  std::size_t from = 0;
  std::size_t valueAt = 0;
  std::size_t end = 0;
  bool parameter() const { return valueAt != from; }
};

struct DatabaseLocation {
  DatabaseKind kind = DatabaseKind::kUnknown;
  std::string sqlitePath;  // kSqlite: the text after "sqlite:", maybe empty
  // For any "scheme://" location, known or not, so that none is ever printed with its password:
  // the password in its credentials (after the last '@' before the parameters, so that a password
  // with a stray '@' or '/' is still found whole), then each "password" parameter (its name
  // percent-decoded), in the order they stand.
  std::vector<LocationSecret> secrets;
};

DatabaseLocation parseDatabaseLocation(std::string_view location);

// The location fit to print: a password in a postgresql:// address (after "user:" or as a
// password= parameter) is replaced by "***". Other locations are returned as they are.
std::string redactDatabaseLocation(std::string_view location);

}  // namespace netcheck
