#pragma once

#include <libpq-fe.h>

#include <memory>

namespace netcheck::db {

struct PgFinish {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct PgClear {
  void operator()(PGresult* result) const { PQclear(result); }
};

// Owning handles of libpq's C objects.
using PgConn = std::unique_ptr<PGconn, PgFinish>;
using PgResult = std::unique_ptr<PGresult, PgClear>;

}  // namespace netcheck::db
