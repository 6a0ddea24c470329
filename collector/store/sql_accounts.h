#pragma once

#include <optional>
#include <string>
#include <vector>

#include "collector/store/sql_store.h"
#include "collector/store/store.h"

namespace netcheck {

// The accounts' statements, written once over a database's side of the store; the store calls
// them one at a time, as it does its own (see Store for each one's contract).

// The account named `name`, or every account when there is no name, with its districts, by name.
bool readAccountRows(SqlDatabase& db, const std::optional<std::string>& name,
                     std::vector<Account>& out, std::string& error);
bool insertAccountRow(SqlDatabase& db, const Account& account, bool& added, std::string& error);
bool storeAccountPassword(SqlDatabase& db, const std::string& name, const std::string& hash,
                          bool mustChange, bool& found, std::string& error);
bool markAccountDisabled(SqlDatabase& db, const std::string& name, bool& found, std::string& error);
bool changeAccountRow(SqlDatabase& db, const Account& account, bool& found, std::string& error);

}  // namespace netcheck
