#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "collector/store/store.h"

namespace netcheck {

// The longest login name: names are typed at the login page and carried in device cookies.
inline constexpr std::size_t kMaxAccountNameBytes = 32;

// The fewest characters a password of one's own may have.
inline constexpr std::size_t kMinPasswordCharacters = 10;

// Why `password` will not do as the account's own password, in Chinese; nothing when it will. It
// needs kMinPasswordCharacters characters, and libpwquality with its cracklib dictionary refuses
// dictionary words, simple sequences, the account's name and one too like `old`.
std::optional<std::string> passwordWeakness(const std::string& password, const std::string& account,
                                            const std::string& old);

// Whether `name` may be a login name: 1 to kMaxAccountNameBytes ASCII letters, digits, '-' and
// '_' (so that a device cookie can carry it as it is).
bool validAccountName(std::string_view name);

// The role's name on the command line and in the database: "administrator" or "viewer".
std::string_view accountRoleName(AccountRole role);
std::optional<AccountRole> parseAccountRole(std::string_view name);

// What each session and device cookie of the account carries: it changes with the account's
// password (each new hash has a new salt) and with its generation (raised on disabling and on
// every password change), so that either ends them all. Letters, digits and '-'.
std::string accountGeneration(const Account& account);

// A new account with a generated first password, which must be changed at the first login: the
// password, shown once; nothing, with `error` set, when the name is not valid or taken, or the
// database refuses.
std::optional<std::string> addAccountWithFirstPassword(Store& store, Account account,
                                                       unsigned iterations, std::string& error);

// A new generated first password for the account, to be changed at its next login; every session
// and device cookie of the account ends. Nothing, with `error` set, when there is no such account.
std::optional<std::string> resetAccountPassword(Store& store, const std::string& name,
                                                unsigned iterations, std::string& error);

}  // namespace netcheck
