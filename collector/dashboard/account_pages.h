#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/dashboard/account_credentials.h"
#include "collector/dashboard/audit_trail.h"
#include "collector/store/store.h"
#include "collector/timezone/time_zone.h"

namespace netcheck {

// A display name is at most this long; districts are at most kMaxAccountDistricts of
// kMaxDistrictBytes each (a roster's district names are short).
inline constexpr std::size_t kMaxDisplayNameBytes = 200;
inline constexpr std::size_t kMaxAccountDistricts = 50;
inline constexpr std::size_t kMaxDistrictBytes = 200;

struct AccountsView {
  std::vector<Account> accounts;
  std::string notice;   // what the last form did
  std::string problem;  // why the last form was refused
  // A first password just made (by add or reset), shown this once, and whose it is.
  std::string passwordAccount;
  std::string firstPassword;
};

// The accounts page: every account with forms to change, disable and reset it, and one to add an
// account. Every form is a POST that carries `csrf`.
std::string renderAccountsPage(const AccountsView& view, const std::string& csrf,
                               const TimeZone& zone);

// The districts of a form's text: separated by commas (ASCII or full-width) or line breaks, each
// trimmed, empty ones and repeats dropped. Nothing, with `problem` set in Chinese, when there are
// too many or one is too long.
std::optional<std::vector<std::string>> parseDistrictList(std::string_view text,
                                                          std::string& problem);

// The change an administrator's form asks for, and who asks it from where.
struct AccountForm {
  std::string action;  // "add", "update", "disable" or "reset"
  std::vector<std::pair<std::string, std::string>> fields;
  std::string actor;
  std::string address;
};

// What the account forms change and record: the accounts in `store`, each change in `audit`, and
// `credentials` forgotten after a change, so that an account's sessions end on this instance at
// once (and on the others within the credentials' age).
struct AccountDesk {
  Store& store;
  AuditTrail& audit;
  AccountCredentials& credentials;
  unsigned iterations;
};

// Applies the form: fills `view.notice`, or `view.problem` for a form refused (the answer's status
// then 400), or `databaseError` for a store that failed (status 503). The caller then lists the
// accounts into `view`.
int applyAccountForm(AccountDesk& desk, const AccountForm& form, AccountsView& view,
                     std::string& databaseError);

}  // namespace netcheck
