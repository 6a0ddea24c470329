/*
 * Reads and writes the accounts table and its account_districts rows through a SqlDatabase,
 * building each statement from the database's dialect marks. readAccountRows reads the accounts in
 * name order, then runs one query per account for its districts. insertAccountRow and
 * changeAccountRow each run inside one db.transaction, so an account row and its districts are
 * written by the same unit of work. Password, disable and role or district changes raise the
 * account's generation, while a display-name-only change leaves it as it is; found and added come
 * from RETURNING rows or from a read made first.
 */
#include "collector/store/sql_accounts.h"

#include <set>
#include <string_view>

#include "collector/store/sql_dialect.h"

namespace netcheck {
namespace {

// Any role other than kAdministrator is stored as "viewer". readAccountRows maps back with the
// same two names, so a stored role text other than "administrator" reads as kViewer.
std::string_view roleName(AccountRole role) {
  return role == AccountRole::kAdministrator ? "administrator" : "viewer";
}

// The districts of `account`, as rows of account_districts.
bool insertDistricts(SqlDatabase& db, const std::string& account,
                     const std::set<std::string>& districts, std::string& error) {
  const SqlDialect& d = db.dialect();
  for (const auto& district : districts) {
    const std::vector<SqlValue> params{account, district};
    // A row that conflicts with one already stored is skipped rather than failing the insert and
    // the whole loop.
    if (!db.query("INSERT INTO account_districts (account, district) VALUES (" + d.text(1) + ", " +
                      d.text(2) + ") ON CONFLICT DO NOTHING",
                  params, ignoreRows, error)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool readAccountRows(SqlDatabase& db, const std::optional<std::string>& name,
                     std::vector<Account>& out, std::string& error) {
  const SqlDialect& d = db.dialect();
  out.clear();
  std::vector<SqlValue> params;
  // With a name, the WHERE clause binds it as parameter 1; without one, params stays empty and
  // every account is read.
  if (name) {
    params.emplace_back(*name);
  }
  if (!db.query(
          "SELECT name, display_name, password_hash, role, disabled, generation, "
          "must_change_password FROM accounts" +
              (name ? " WHERE name = " + d.text(1) : std::string()) + " ORDER BY name",
          params,
          [&](const SqlRow& row) {
            // The districts field is left empty here ({}) and filled by the second pass below;
            // columns 4 and 6 are read as flags, column 5 as the generation.
            out.push_back({row.text(0),
                           row.text(1),
                           row.text(2),
                           row.text(3) == "administrator" ? AccountRole::kAdministrator
                                                          : AccountRole::kViewer,
                           {},
                           row.flag(4),
                           row.number(5),
                           row.flag(6)});
          },
          error)) {
    return false;
  }
  // One more query per account read, so N accounts cost N + 1 statements; each account's districts
  // come sorted by district.
  for (auto& account : out) {
    const std::vector<SqlValue> of{account.name};
    if (!db.query(
            "SELECT district FROM account_districts WHERE account = " + d.text(1) +
                " ORDER BY district",
            of, [&](const SqlRow& row) { account.districts.push_back(row.text(0)); }, error)) {
      return false;
    }
  }
  return true;
}

bool insertAccountRow(SqlDatabase& db, const Account& account, bool& added, std::string& error) {
  const SqlDialect& d = db.dialect();
  added = false;
  // The account row goes first, and districts are written only when RETURNING gave a row, so an
  // existing name keeps its districts and leaves added false.
  const auto work = [&](std::string& failure) {
    // Flags are bound as 0 or 1 and turned into booleans in SQL by "= 1", which both dialects
    // accept from a number parameter.
    const std::vector<SqlValue> params{account.name,
                                       account.displayName,
                                       account.passwordHash,
                                       std::string(roleName(account.role)),
                                       std::int64_t{account.disabled},
                                       account.generation,
                                       std::int64_t{account.mustChangePassword}};
    if (!db.query(
            "INSERT INTO accounts (name, display_name, password_hash, role, disabled, "
            "generation, must_change_password) VALUES (" +
                d.text(1) + ", " + d.text(2) + ", " + d.text(3) + ", " + d.text(4) + ", (" +
                d.number(5) + " = 1), " + d.number(6) + ", (" + d.number(7) +
                " = 1)) ON CONFLICT (name) DO NOTHING RETURNING name",
            params, [&](const SqlRow&) { added = true; }, failure)) {
      return false;
    }
    // When the name already existed, nothing was inserted and the work still succeeds, with added
    // false.
    return !added ||
           insertDistricts(
               db, account.name,
               std::set<std::string>(account.districts.begin(), account.districts.end()), failure);
  };
  return db.transaction(work, error);
}

bool storeAccountPassword(SqlDatabase& db, const std::string& name, const std::string& hash,
                          bool mustChange, bool& found, std::string& error) {
  const SqlDialect& d = db.dialect();
  found = false;
  // mustChange is bound as 0 or 1 for the "= 1" test below.
  const std::vector<SqlValue> params{hash, std::int64_t{mustChange}, name};
  // Every password change raises generation by 1; found is set only when RETURNING yields a row,
  // that is when the name matched.
  return db.query(
      "UPDATE accounts SET password_hash = " + d.text(1) + ", must_change_password = (" +
          d.number(2) + " = 1), generation = generation + 1 WHERE name = " + d.text(3) +
          " RETURNING name",
      params, [&](const SqlRow&) { found = true; }, error);
}

bool markAccountDisabled(SqlDatabase& db, const std::string& name, bool& found,
                         std::string& error) {
  found = false;
  const std::vector<SqlValue> params{name};
  // "(1 = 1)" writes a true flag in a form both dialects accept; generation is raised as well.
  return db.query(
      "UPDATE accounts SET disabled = (1 = 1), generation = generation + 1 WHERE name = " +
          db.dialect().text(1) + " RETURNING name",
      params, [&](const SqlRow&) { found = true; }, error);
}

bool changeAccountRow(SqlDatabase& db, const Account& account, bool& found, std::string& error) {
  const SqlDialect& d = db.dialect();
  found = false;
  // The std::set drops repeats and sorts, e.g. {"b", "a", "b"} becomes {"a", "b"}, so the
  // comparison with the stored districts ignores order and duplicates.
  const std::set<std::string> districts(account.districts.begin(), account.districts.end());
  const auto work = [&](std::string& failure) {
    std::vector<Account> before;
    // The read runs inside the transaction, so the comparison and the update work on the same
    // account row.
    if (!readAccountRows(db, account.name, before, failure)) {
      return false;
    }
    found = !before.empty();
    if (!found) {
      return true;  // no such account: nothing to change
    }
    // What the account may see changes: its sessions end, and begin again under the new scope.
    const bool narrowed = before.front().role != account.role ||
                          std::set<std::string>(before.front().districts.begin(),
                                                before.front().districts.end()) != districts;
    // narrowed is bound as the generation step: a role change from viewer to administrator adds 1,
    // a display-name-only change adds 0. The password and disabled columns are not touched.
    const std::vector<SqlValue> params{account.displayName, std::string(roleName(account.role)),
                                       std::int64_t{narrowed ? 1 : 0}, account.name};
    if (!db.query("UPDATE accounts SET display_name = " + d.text(1) + ", role = " + d.text(2) +
                      ", generation = generation + " + d.number(3) + " WHERE name = " + d.text(4),
                  params, ignoreRows, failure)) {
      return false;
    }
    if (!narrowed) {
      return true;  // the display name alone: the districts stay as they are
    }
    const std::vector<SqlValue> of{account.name};
    // The districts are replaced whole, deleted and then inserted again; an empty set leaves the
    // account with none.
    return db.query("DELETE FROM account_districts WHERE account = " + d.text(1), of, ignoreRows,
                    failure) &&
           insertDistricts(db, account.name, districts, failure);
  };
  return db.transaction(work, error);
}

}  // namespace netcheck
