#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace netcheck::testing {

// Plain SQL on a store's database, "sqlite:PATH" or a postgresql:// address, on a connection of
// its own and past the store: for tests that build a database as an older collector left it, or
// look at what the store wrote.

// Runs `sql`, one statement or several, without parameters; false, with `error` set, on failure.
bool runStoreSql(const std::string& location, const std::string& sql, std::string& error);

// The first column of the first row of `sql` as a number; nothing when the query fails.
std::optional<std::int64_t> storeScalar(const std::string& location, const std::string& sql);

// The database's schema as its catalog tells it (sqlite_master; PostgreSQL's relations, columns
// with their positions, indexes, constraints, triggers and functions), one sorted line an object,
// white space folded, so that two databases of the same schema give the same lines whatever order
// their objects were made in. Empty, with `error` set, when the catalog cannot be read.
std::vector<std::string> schemaCatalog(const std::string& location, std::string& error);

// The SQL in `dir` that builds a database as schema version `version` left it, with its
// reports (vN.KIND.sql, KIND "sqlite" or "postgresql"); empty when there is none.
std::string storeFixtureSql(const std::string& dir, int version, const std::string& kind);

}  // namespace netcheck::testing
