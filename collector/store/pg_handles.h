#pragma once

#include <libpq-fe.h>

#include "collector/store/c_handle.h"

namespace netcheck::db {

// Owning handles of libpq's C objects.
using PgConn = CHandle<PGconn, PQfinish>;
using PgResult = CHandle<PGresult, PQclear>;

}  // namespace netcheck::db
