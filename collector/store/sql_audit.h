#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "collector/store/audit.h"
#include "collector/store/sql_store.h"

namespace netcheck {

// The audit trail's statements, written once over a database's side of the store; the store calls
// them one at a time, as it does its own (see Store for each one's contract).
bool insertAuditEntry(SqlDatabase& db, const AuditEntry& entry, std::string& error);
bool countFailedLoginEntry(SqlDatabase& db, const std::string& actor, const std::string& network,
                           const std::string& at, std::string& error);
bool findAuditEntries(SqlDatabase& db, const AuditFilter& filter, std::int64_t beforeId,
                      std::size_t offset, std::size_t limit, AuditPage& out, std::string& error);
bool deleteAuditEntriesBefore(SqlDatabase& db, const std::string& cutoff, std::size_t limit,
                              std::size_t& deleted, std::string& error);

}  // namespace netcheck
