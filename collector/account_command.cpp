// The account command: the team's accounts managed from the server, with no dashboard needed.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "collector/dashboard/accounts.h"
#include "collector/dashboard/password.h"
#include "collector/maintenance.h"
#include "collector/options.h"
#include "collector/store/store.h"
#include "common/text/ascii.h"

namespace netcheck {
namespace {

// Printed on its own to standard output for --help, and after the message of every usage error on
// the error stream.
constexpr const char* kAccountUsage =
    "Usage: netcheck-collector account add NAME --role administrator|viewer [--district D]...\n"
    "                                      [--display-name TEXT] --db LOCATION\n"
    "       netcheck-collector account list --db LOCATION\n"
    "       netcheck-collector account disable NAME --db LOCATION\n"
    "       netcheck-collector account reset-password NAME --db LOCATION\n"
    "add makes an account for one person of the team: an administrator, or a viewer of the\n"
    "districts given (as the roster writes them). add and reset-password print the new first\n"
    "password, and only it, on standard output: it is shown once, and must be changed at the\n"
    "first login. disable and reset-password end every session and remembered browser of the\n"
    "account within a second, on every collector of that database. admin, the way back in, is\n"
    "never disabled.\n";

// Positional words land in words, the verb first and the account name second. location stays empty
// when --db is not given. --role and --display-name keep their last value, and each --district
// adds one more. mistake holds the last unexpected flag.
struct AccountArgs {
  bool help = false;
  std::string location;
  std::optional<std::string> role;
  std::optional<std::string> displayName;
  std::vector<std::string> districts;
  std::vector<std::string> words;
  std::optional<std::string> mistake;
};

// A flag that needs a value but comes last (say "--role" with nothing after it) has hasValue
// false, so it falls through to the "-" test and becomes a mistake. --help does not stop the scan,
// but it is acted on before any mistake.
AccountArgs readAccountArgs(const std::vector<std::string>& args) {
  AccountArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool hasValue = i + 1 < args.size();
    if (arg == "--help" || arg == "-h") {
      out.help = true;
    } else if (arg.starts_with("--db=")) {
      out.location = arg.substr(5);
    } else if (arg == "--db" && hasValue) {
      out.location = args[++i];
    } else if (arg == "--role" && hasValue) {
      out.role = args[++i];
    } else if (arg == "--district" && hasValue) {
      out.districts.push_back(args[++i]);
    } else if (arg == "--display-name" && hasValue) {
      out.displayName = args[++i];
    } else if (arg.starts_with("-")) {
      out.mistake = "unexpected argument '" + arg + "'";
    } else {
      out.words.push_back(arg);
    }
  }
  return out;
}

// Usage errors return 2 and store failures return 1, so a script can tell a wrong command from a
// failed one.
int usageError(std::FILE* err, const std::string& message) {
  std::fprintf(err, "netcheck-collector account: %s\n%s", message.c_str(), kAccountUsage);
  return 2;
}

// The store's error text is passed through redactSecrets together with the location before it is
// printed.
int failed(std::FILE* err, const std::string& error, const std::string& location) {
  std::fprintf(err, "netcheck-collector account: %s\n", redactSecrets(error, location).c_str());
  return 1;
}

// Prints one tab-separated line per account: name, role, display name, comma-joined districts,
// then state. For example, an active account whose first password is still unchanged reads
// "active, first password not changed yet".
void listAccounts(const std::vector<Account>& accounts, std::FILE* out) {
  for (const auto& account : accounts) {
    std::string state = account.disabled ? "disabled" : "active";
    if (account.mustChangePassword) {
      state += ", first password not changed yet";
    }
    std::fprintf(out, "%s\t%s\t%s\t%s\t%s\n", account.name.c_str(),
                 std::string(accountRoleName(account.role)).c_str(), account.displayName.c_str(),
                 joinTexts(account.districts, ",").c_str(), state.c_str());
  }
}

}  // namespace

// Every argument check runs before openStore, so a malformed command never opens the database. The
// order is help, stray flags, --db, the verb and its word count, then add's role and districts.
int runAccountCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  const auto given = readAccountArgs(args);
  if (given.help) {
    std::fputs(kAccountUsage, out);
    return 0;
  }
  if (given.mistake) {
    return usageError(err, *given.mistake);
  }
  if (given.location.empty()) {
    return usageError(err, "it needs --db LOCATION");
  }
  const std::string verb = given.words.empty() ? std::string() : given.words[0];
  // Exactly two words, the verb and one name; a third word fails the check below.
  const bool named = given.words.size() == 2;
  // list, disable and reset-password take no --role, --display-name or --district; only add may
  // carry them.
  const bool onlyNamed = !given.role && !given.displayName && given.districts.empty();
  if (!((verb == "add" && named) || (verb == "list" && given.words.size() == 1 && onlyNamed) ||
        ((verb == "disable" || verb == "reset-password") && named && onlyNamed))) {
    return usageError(err, "it needs add, list, disable or reset-password, with their arguments");
  }
  std::optional<AccountRole> role;
  if (verb == "add") {
    // A missing --role is parsed as empty text, so it takes the same error path as an unknown
    // role.
    role = parseAccountRole(given.role.value_or(""));
    if (!role) {
      return usageError(err, "add needs --role administrator or --role viewer");
    }
    if (*role == AccountRole::kViewer && given.districts.empty()) {
      return usageError(err, "a viewer needs at least one --district");
    }
    if (*role == AccountRole::kAdministrator && !given.districts.empty()) {
      return usageError(err, "an administrator sees every district: leave out --district");
    }
  }

  // admin is the way back in from the server (its password file, admin-password reset): it is
  // never disabled, so that the way always opens.
  if (verb == "disable" && given.words[1] == kAdminAccount) {
    return usageError(err,
                      "admin cannot be disabled: it is the way back in; change its password "
                      "with admin-password reset or its password file instead");
  }
  std::string error;
  auto store = openStore(given.location, error);
  if (!store) {
    return failed(err, error, given.location);
  }
  // list only reads, so it writes no audit record.
  if (verb == "list") {
    std::vector<Account> accounts;
    if (!store->listAccounts(accounts, error)) {
      return failed(err, error, given.location);
    }
    listAccounts(accounts, out);
    return 0;
  }
  const std::string& name = given.words[1];
  if (verb == "disable") {
    bool found = false;
    // The call can succeed without finding the name; error is then empty, so the message about the
    // missing account is built here.
    if (!store->disableAccount(name, found, error) || !found) {
      return failed(err, error.empty() ? "there is no account " + name : error, given.location);
    }
    // The audit record is written only once the disable has succeeded.
    recordCommandLineChange(*store, AuditKind::kAccountChange, "停用账号 " + name, err);
    // The confirmation goes to the error stream; disable writes nothing to standard output.
    std::fprintf(err, "netcheck-collector account: %s is disabled; its sessions have ended\n",
                 name.c_str());
    return 0;
  }
  std::optional<std::string> password;
  // list and disable have already returned, so role is set here only for add, and an empty role
  // means reset-password.
  if (role) {  // add
    Account account;
    account.name = name;
    // Without --display-name, the display name is the account name itself.
    account.displayName = given.displayName.value_or(name);
    account.role = *role;
    account.districts = given.districts;
    password = addAccountWithFirstPassword(*store, account, kPasswordHashIterations, error);
  } else {
    password = resetAccountPassword(*store, name, kPasswordHashIterations, error);
  }
  if (!password) {
    return failed(err, error, given.location);
  }
  // The audit entry is written before the password is printed, and it never contains the password.
  recordCommandLineChange(
      *store, AuditKind::kAccountChange,
      role ? "添加账号 " + name + "（" + std::string(accountRoleName(*role)) +
                 (given.districts.empty() ? "" : "，区县：" + joinTexts(given.districts, "，")) +
                 "）"
           : "重置账号 " + name + " 的密码",
      err);
  // The password is the only text on standard output, so a script can capture it. A failed flush
  // returns 1, since this one printing may be its only copy.
  std::fprintf(out, "%s\n", password->c_str());
  return std::fflush(out) == 0 ? 0 : 1;
}

}  // namespace netcheck
