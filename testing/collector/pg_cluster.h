#pragma once

#include <memory>
#include <optional>
#include <string>

#include "testing/collector/processes.h"

namespace netcheck::testing {

// A throw-away PostgreSQL server from the system's packages: initdb in a temporary folder, run by
// an unprivileged user (postgres, or nobody) when the test runs as root, reachable only through a
// unix socket in that folder. Stopped and removed when the object goes.
class PgCluster {
 public:
  // Nothing, with `reason` set, when the server binaries are missing or the server did not start.
  static std::unique_ptr<PgCluster> start(std::string& reason);
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // A postgresql:// address of the database "postgres" as the superuser.
  const std::string& url() const { return url_; }

  // Creates an empty database; its postgresql:// address, or the empty text on failure.
  std::string createDatabase(const std::string& name) const;

 private:
  PgCluster() = default;
  std::vector<std::string> asUser(std::vector<std::string> argv) const;

  TempDir dir_;
  std::string bin_;
  std::string user_;
  std::string url_;
  bool running_ = false;
};

// One cluster for the whole test process, started on first use and stopped at exit; nothing, with
// `reason` set, when it cannot run.
PgCluster* sharedPgCluster(std::string& reason);

// Where a store test of KIND ("sqlite" or "postgresql") keeps its reports: a file in `dir`, or a
// new database named PREFIX_N on the shared cluster (empty if it could not be made). Nothing, with
// `reason` set, when PostgreSQL cannot run.
std::optional<std::string> freshStoreLocation(const std::string& kind, const std::string& prefix,
                                              const std::string& dir, std::string& reason);

// Gathers the planner's statistics of the PostgreSQL database at `location`, as autovacuum does
// within a minute of a large load; false, with `error`, on failure. Benchmarks that time reads
// right after seeding call it, so that they time the plans a running service gets.
bool analyzeDatabase(const std::string& location, std::string& error);

// Runs `sql` (one or more statements without parameters) on the PostgreSQL database at
// `location`, for benchmarks that seed through SQL; false, with `error`, on failure.
bool runPostgresSql(const std::string& location, const std::string& sql, std::string& error);

}  // namespace netcheck::testing
