#include "collector/dashboard/password.h"

#include <fcntl.h>
#include <nettle/pbkdf2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "collector/store/store.h"

namespace netcheck {
namespace {

constexpr const char* kScheme = "pbkdf2-sha256";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr unsigned kMaxIterations = 10000000;

std::optional<std::vector<unsigned char>> fromHex(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    if (ec != std::errc() || end != text.data() + i + 2) {
      return std::nullopt;
    }
    out.push_back(static_cast<unsigned char>(value));
  }
  return out;
}

std::vector<unsigned char> randomBytes(std::size_t count) {
  std::vector<unsigned char> out(count);
  if (RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    // Without randomness no salt, token or password is safe; there is nothing sound to go on with.
    throw std::runtime_error("the random number generator failed");
  }
  return out;
}

// Nettle's PBKDF2 rather than OpenSSL 3's: the same function, but OpenSSL copies and wipes a
// digest context through its provider layer on every round, which makes each check take two to
// three times as long. The hash's strength is its rounds, so that time protected nothing; it only
// kept the administrator waiting, and its core busy, while guesses arrive.
std::vector<unsigned char> derive(std::string_view password, const std::vector<unsigned char>& salt,
                                  unsigned iterations, std::size_t size) {
  std::vector<unsigned char> out(size);
  pbkdf2_hmac_sha256(password.size(), reinterpret_cast<const std::uint8_t*>(password.data()),
                     iterations, salt.size(), salt.data(), size, out.data());
  return out;
}

}  // namespace

std::string toHex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

std::string hashPassword(std::string_view password, unsigned iterations) {
  const auto salt = randomBytes(kSaltBytes);
  const auto hash = derive(password, salt, iterations, kHashBytes);
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" +
         toHex(salt.data(), salt.size()) + "$" + toHex(hash.data(), hash.size());
}

bool verifyPassword(std::string_view password, std::string_view stored) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (parts.size() < 4) {
    const auto dollar = stored.find('$', start);
    parts.push_back(
        stored.substr(start, dollar == std::string_view::npos ? dollar : dollar - start));
    if (dollar == std::string_view::npos) {
      break;
    }
    start = dollar + 1;
  }
  if (parts.size() != 4 || parts[0] != kScheme ||
      std::count(stored.begin(), stored.end(), '$') != 3) {
    return false;
  }
  unsigned iterations = 0;
  const auto [end, ec] =
      std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
  const auto salt = fromHex(parts[2]);
  const auto expected = fromHex(parts[3]);
  if (ec != std::errc() || end != parts[1].data() + parts[1].size() || iterations == 0 ||
      iterations > kMaxIterations || !salt || salt->empty() || !expected ||
      expected->size() != kHashBytes) {
    return false;
  }
  const auto actual = derive(password, *salt, iterations, kHashBytes);
  return CRYPTO_memcmp(actual.data(), expected->data(), kHashBytes) == 0;
}

std::string randomHex(std::size_t bytes) {
  const auto data = randomBytes(bytes);
  return toHex(data.data(), data.size());
}

std::string generatePassword() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::string out;
  while (out.size() < 20) {
    for (unsigned char byte : randomBytes(32)) {
      // Bytes past the last whole multiple of the alphabet are dropped, so that no letter is
      // likelier than another.
      const std::size_t limit = 256 - 256 % kAlphabet.size();
      if (byte < limit && out.size() < 20) {
        out += kAlphabet[byte % kAlphabet.size()];
      }
    }
  }
  return out;
}

namespace {

// Writes `password` and a line feed to a new file only this user may read; false, with `error`
// set, when the file exists already or cannot be written. A file left half-written is removed.
bool writeNewSecretFile(const std::string& path, const std::string& password, std::string& error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot create the admin password file " + path + ": " + std::strerror(errno) +
            (errno == EEXIST ? " (it is not the password of this database: remove it, or name "
                               "the password file with --admin-password-file)"
                             : "");
    return false;
  }
  const std::string text = password + "\n";
  const bool written =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  const int savedErrno = errno;
  close(fd);
  if (!written) {
    unlink(path.c_str());
    error = "cannot write the admin password file " + path + ": " + std::strerror(savedErrno);
    return false;
  }
  return true;
}

std::string userName(uid_t uid) {
  if (const passwd* entry = getpwuid(uid); entry != nullptr && entry->pw_name != nullptr) {
    return entry->pw_name;
  }
  return std::to_string(uid);
}

// The first line of a password file that only this process's user owns and can read or change;
// nothing, with `error` saying how to make the file so, for any other. A file that others could
// read gives the password away, and one that another user owns or others can write lets them set
// their own.
std::optional<std::string> readPasswordFile(const std::string& path, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = "cannot read the admin password file " + path +
            (fd < 0 ? std::string(": ") + std::strerror(errno) : std::string());
    if (fd >= 0) {
      close(fd);
    }
    return std::nullopt;
  }
  // The file is read through the descriptor that was checked.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (info.st_uid != geteuid()) {
    const std::string owner = userName(geteuid());
    error = "the admin password file " + path + " belongs to " + userName(info.st_uid) +
            ", not to " + owner + " who runs the collector: give it to " + owner + " (chown " +
            owner + " " + path + ") and make it private (chmod 600 " + path + ")";
    return std::nullopt;
  }
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    error = "the admin password file " + path + " can be read or changed by other users (mode " +
            mode + "): make it private with chmod 600 " + path;
    return std::nullopt;
  }
  constexpr std::size_t kMaxLine = 4096;
  std::string line;
  std::array<char, 512> block{};
  bool failed = false;
  for (bool ended = false; !ended && line.size() <= kMaxLine;) {
    const ssize_t n = read(closer.fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      failed = n < 0;
      break;
    }
    const std::string_view got(block.data(), static_cast<std::size_t>(n));
    const auto newline = got.find('\n');
    line.append(got.substr(0, newline));
    ended = newline != std::string_view::npos;
  }
  OPENSSL_cleanse(block.data(), block.size());
  if (failed || line.size() > kMaxLine) {
    OPENSSL_cleanse(line.data(), line.size());
    error = failed ? "cannot read the admin password file " + path
                   : "the first line of the admin password file " + path + " is longer than " +
                         std::to_string(kMaxLine) + " bytes";
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  if (line.empty()) {
    error = "the admin password file " + path + " starts with an empty line";
    return std::nullopt;
  }
  return line;
}

// The password hash of the account "admin"; the empty text when there is no such account.
std::optional<std::string> adminHash(Store& store, std::string& error) {
  std::optional<Account> admin;
  if (!store.getAccount(kAdminAccount, admin, error)) {
    return std::nullopt;
  }
  return admin ? admin->passwordHash : std::string();
}

// Makes `hash` the password of "admin", making the account when there is none. With
// `onlyIfAbsent`, an account that is there already is left as it is; `stored` tells which.
bool putAdminHash(Store& store, const std::string& hash, bool onlyIfAbsent, bool& stored,
                  std::string& error) {
  const Account admin{kAdminAccount, kAdminAccount, hash, AccountRole::kAdministrator};
  if (!store.addAccount(admin, stored, error)) {
    return false;
  }
  if (stored || onlyIfAbsent) {
    return true;
  }
  if (!store.setAccountPassword(kAdminAccount, hash, false, stored, error)) {
    return false;
  }
  if (!stored) {
    error = "the account admin was removed while its password was set";
  }
  return stored;
}

// Makes `password` the stored one unless it is already: the stored hash, as it is then.
// Instances that read the same file agree on one hash, and so on one generation.
std::optional<std::string> storePassword(Store& store, const std::string& password,
                                         unsigned iterations, std::string& error) {
  const auto stored = adminHash(store, error);
  if (!stored) {
    return std::nullopt;
  }
  if (!stored->empty() && verifyPassword(password, *stored)) {
    return stored;
  }
  std::string hash = hashPassword(password, iterations);
  bool put = false;
  if (!putAdminHash(store, hash, false, put, error)) {
    return std::nullopt;
  }
  return hash;
}

}  // namespace

std::optional<AdminPassword> setUpAdminPassword(Store& store, const std::string& passwordFile,
                                                const std::string& generatedFile,
                                                unsigned iterations, std::string& error) {
  if (!passwordFile.empty()) {
    std::string writtenTo;
    std::optional<std::string> password;
    if (access(passwordFile.c_str(), F_OK) != 0 && errno == ENOENT) {
      password = generatePassword();
      if (!writeNewSecretFile(passwordFile, *password, error)) {
        return std::nullopt;
      }
      writtenTo = passwordFile;
    } else {
      password = readPasswordFile(passwordFile, error);
    }
    if (!password) {
      return std::nullopt;
    }
    auto hash = storePassword(store, *password, iterations, error);
    OPENSSL_cleanse(password->data(), password->size());
    if (!hash) {
      return std::nullopt;
    }
    return AdminPassword{std::move(*hash), writtenTo};
  }
  auto stored = adminHash(store, error);
  if (!stored) {
    return std::nullopt;
  }
  if (!stored->empty()) {
    return AdminPassword{*stored, {}};
  }
  if (generatedFile.empty()) {
    error =
        "the dashboard has no administrator password yet: name a file for it with "
        "--admin-password-file (it is made at the first start when it does not exist)";
    return std::nullopt;
  }
  // The file first: a stored hash whose password went nowhere would lock everyone out.
  std::string password = generatePassword();
  if (!writeNewSecretFile(generatedFile, password, error)) {
    return std::nullopt;
  }
  AdminPassword out{hashPassword(password, iterations), generatedFile};
  OPENSSL_cleanse(password.data(), password.size());
  bool inserted = false;
  if (!putAdminHash(store, out.hash, true, inserted, error)) {
    unlink(generatedFile.c_str());
    return std::nullopt;
  }
  if (!inserted) {
    // Another instance stored its password first; that one counts, and this file is no use.
    unlink(generatedFile.c_str());
    stored = adminHash(store, error);
    if (!stored) {
      return std::nullopt;
    }
    return AdminPassword{*stored, {}};
  }
  return out;
}

}  // namespace netcheck

namespace netcheck {

std::string passwordGeneration(std::string_view hash) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(hash.data()), hash.size(), digest);
  return toHex(digest, 8);
}

std::optional<std::string> readStoredPassword(Store& store, std::string& error) {
  return adminHash(store, error);
}

bool reloadAdminPasswordFile(Store& store, const std::string& passwordFile, unsigned iterations,
                             bool& changed, std::string& error) {
  const auto before = adminHash(store, error);
  if (!before) {
    return false;
  }
  auto password = readPasswordFile(passwordFile, error);
  if (!password) {
    return false;
  }
  auto hash = storePassword(store, *password, iterations, error);
  OPENSSL_cleanse(password->data(), password->size());
  changed = hash && hash != before;
  return hash.has_value();
}

bool resetAdminPassword(Store& store, const std::string& file, unsigned iterations,
                        std::string& error) {
  std::string password = generatePassword();
  const bool written = writeNewSecretFile(file, password, error);
  const std::string hash = hashPassword(password, iterations);
  OPENSSL_cleanse(password.data(), password.size());
  if (!written) {
    return false;
  }
  bool stored = false;
  if (!putAdminHash(store, hash, false, stored, error)) {
    unlink(file.c_str());
    return false;
  }
  return true;
}

}  // namespace netcheck
