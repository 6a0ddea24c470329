#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace netcheck {

class Store;

// PBKDF2-HMAC-SHA256 rounds for a new password hash: slow enough that a stolen hash is costly to
// guess at, some 0.2 s per login on one core.
inline constexpr unsigned kPasswordHashIterations = 600000;

// "pbkdf2-sha256$ROUNDS$SALT$HASH" (salt and hash in hex) with a fresh random 16-byte salt.
std::string hashPassword(std::string_view password, unsigned iterations = kPasswordHashIterations);
// Whether `password` gives `stored`; false for a `stored` text that is not such a hash.
bool verifyPassword(std::string_view password, std::string_view stored);

// The bytes in lowercase hex.
std::string toHex(const unsigned char* data, std::size_t size);
// `bytes` random bytes from OpenSSL's generator, in hex.
std::string randomHex(std::size_t bytes);
// A password of 20 letters and digits (no look-alikes such as 0/O, 1/l).
std::string generatePassword();

// The first administrator's login name: its password is the one set up below, from the password
// file or the stored hash, and stays the way back in from the server.
inline constexpr const char* kAdminAccount = "admin";

// The administrator's password hash, and the file a password generated at this start was
// written to (empty when none was).
struct AdminPassword {
  std::string hash;
  std::string writtenTo;
};

// Where the password comes from:
// - `passwordFile`, when one is named: its first line (which must not be empty) becomes the
//   stored password unless it is that already (then the stored hash stays, and with it every
//   session). The file must belong to this process's user and be private to it (no group or
//   other permission bits), or the start fails saying how to make it so. When the file does not
//   exist, a password is generated and written to it as a new file that only this user may read.
// - Otherwise the hash kept in the database. When there is none yet, a password is generated,
//   written to `generatedFile` (a new file, mode 0600; it must not exist yet) and only its hash
//   stored; of several instances starting at once, the one whose hash was stored keeps its file.
//   With no `generatedFile` there is no place to put it, and the start fails.
// The password itself is never printed.
std::optional<AdminPassword> setUpAdminPassword(Store& store, const std::string& passwordFile,
                                                const std::string& generatedFile,
                                                unsigned iterations, std::string& error);

// The generation of a stored password hash: a short digest of it. Every new password is stored
// with a new salt, so each change of the password gives a new generation, which ends every
// session and device cookie made under the one before.
std::string passwordGeneration(std::string_view hash);

// The stored password hash of "admin"; the empty text when there is none.
std::optional<std::string> readStoredPassword(Store& store, std::string& error);

// Reads the first line of `passwordFile` again (on SIGHUP) and stores it as the password unless it
// is that already; `changed` says whether it was not.
bool reloadAdminPasswordFile(Store& store, const std::string& passwordFile, unsigned iterations,
                             bool& changed, std::string& error);

// The way back in from the server: a new password, written to the new file `file` (mode 0600; it
// must not exist yet), and its hash stored in place of the old one.
bool resetAdminPassword(Store& store, const std::string& file, unsigned iterations,
                        std::string& error);

}  // namespace netcheck
