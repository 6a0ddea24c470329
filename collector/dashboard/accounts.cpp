/*
 * Checks login names and self-chosen passwords, converts roles to and from their stored names, and
 * creates accounts or new first passwords through the Store. A chosen password is tested in order:
 * its length in UTF-8 characters, inequality with the old password, then libpwquality, which runs
 * behind one process-wide mutex. Both password-issuing functions generate a password, store only
 * its hash made with the given iteration count, and return the plain text for the caller to show
 * once, wiping it from memory when the store refuses.
 */
#include "collector/dashboard/accounts.h"

#include <openssl/crypto.h>
#include <pwquality.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "collector/dashboard/password.h"

namespace netcheck {
namespace {

// Characters of UTF-8 text: the bytes that do not continue a character.
std::size_t characters(std::string_view text) {
  // Counts bytes whose top two bits are not 10. Example: "学校网络2026春" is 19 bytes but 9 characters,
  // so it is refused although it is longer than 10 bytes.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

std::optional<std::string> passwordWeakness(const std::string& password, const std::string& account,
                                            const std::string& old) {
  if (characters(password) < kMinPasswordCharacters) {
    return "新密码至少要有 " + std::to_string(kMinPasswordCharacters) + " 个字符。";
  }
  // Checked before libpwquality so that an unchanged password gets its own message.
  if (password == old) {
    return std::string("新密码不能与当前密码相同。");
  }
  // cracklib's check keeps state of its own between calls: one at a time.
  static std::mutex checking;
  std::lock_guard lock(checking);
  // Settings are made fresh for each call and freed by the unique_ptr's deleter on every return
  // path.
  const std::unique_ptr<pwquality_settings_t, void (*)(pwquality_settings_t*)> settings(
      pwquality_default_settings(), pwquality_free_settings);
  if (!settings) {
    return std::string("无法检查新密码，请稍后重试。");
  }
  // The length in characters is checked above; libpwquality counts bytes, and its least is 6.
  pwquality_set_int_value(settings.get(), PWQ_SETTING_MIN_LENGTH, 6);
  void* detail = nullptr;
  // An empty old password is passed as null, so libpwquality has nothing to compare it with.
  const int score = pwquality_check(settings.get(), password.c_str(),
                                    old.empty() ? nullptr : old.c_str(), account.c_str(), &detail);
  // libpwquality signals a refusal with a negative score; zero and above pass whatever their
  // value.
  if (score >= 0) {
    return std::nullopt;
  }
  char reason[256];
  const char* text = pwquality_strerror(reason, sizeof reason, score, detail);
  return "新密码太容易被猜到（" + std::string(text != nullptr ? text : "") + "），请换一个。";
}

// Any byte outside ASCII letters, digits, '-' and '_' fails, so every non-ASCII name, Chinese text
// among them, is refused.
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
  // A call that succeeds with added false inserted nothing and is reported as a taken name; in
  // both failure cases the plain password is wiped before returning.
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
