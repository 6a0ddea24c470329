#include "collector/dashboard/accounts.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "collector/dashboard/password.h"

namespace netcheck {

bool validAccountName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxAccountNameBytes &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

std::string_view accountRoleName(AccountRole role) {
  return role == AccountRole::kAdministrator ? "administrator" : "viewer";
}

std::optional<AccountRole> parseAccountRole(std::string_view name) {
  if (name == "administrator") {
    return AccountRole::kAdministrator;
  }
  if (name == "viewer") {
    return AccountRole::kViewer;
  }
  return std::nullopt;
}

std::string accountGeneration(const Account& account) {
  return passwordGeneration(account.passwordHash) + "-" + std::to_string(account.generation);
}

std::optional<std::string> addAccountWithFirstPassword(Store& store, Account account,
                                                       unsigned iterations, std::string& error) {
  if (!validAccountName(account.name)) {
    error = "a login name is 1 to " + std::to_string(kMaxAccountNameBytes) +
            " ASCII letters, digits, '-' and '_'";
    return std::nullopt;
  }
  if (account.displayName.empty()) {
    account.displayName = account.name;
  }
  std::string password = generatePassword();
  account.passwordHash = hashPassword(password, iterations);
  account.mustChangePassword = true;
  account.disabled = false;
  bool added = false;
  if (!store.addAccount(account, added, error) || !added) {
    if (error.empty()) {
      error = "the login name " + account.name + " is taken";
    }
    OPENSSL_cleanse(password.data(), password.size());
    return std::nullopt;
  }
  return password;
}

std::optional<std::string> resetAccountPassword(Store& store, const std::string& name,
                                                unsigned iterations, std::string& error) {
  std::string password = generatePassword();
  bool found = false;
  if (!store.setAccountPassword(name, hashPassword(password, iterations), true, found, error) ||
      !found) {
    if (error.empty()) {
      error = "there is no account " + name;
    }
    OPENSSL_cleanse(password.data(), password.size());
    return std::nullopt;
  }
  return password;
}

}  // namespace netcheck
