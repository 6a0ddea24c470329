/*
 * Signs and checks device cookies with HMAC-SHA256 under a key kept in the database.
 * signDeviceCookie joins the four fields with dots and appends the hex signature that `signature`
 * computes over a newline-joined message. readDeviceCookie reverses this: it splits the text,
 * checks each field's form, recomputes the signature and compares it in constant time, and only
 * then checks the issue time. deviceCookieKey must run first to obtain the key both functions
 * take.
 */
#include "collector/dashboard/device_cookie.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <charconv>
#include <vector>

#include "collector/dashboard/password.h"
#include "collector/store/store.h"

namespace netcheck {
namespace {

constexpr const char* kKeySetting = "device_cookie_key";
// The whole text is capped before any splitting, so an oversized value is refused without further
// work.
constexpr std::size_t kMaxCookieBytes = 400;
constexpr std::size_t kMaxPartBytes = 64;

// Accepted fields are words, which hold no newline, so two different cookies that readDeviceCookie
// accepts always produce different messages.
std::string signature(const std::string& key, const DeviceCookie& cookie) {
  const std::string message = "netcheck device\n" + cookie.account + "\n" + cookie.generation +
                              "\n" + std::to_string(cookie.issuedAt) + "\n" + cookie.id;
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &size);
  return toHex(mac.data(), size);
}

bool isWord(std::string_view text) {
  return !text.empty() && text.size() <= kMaxPartBytes &&
         text.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") ==
             std::string_view::npos;
}

}  // namespace

std::string signDeviceCookie(const std::string& key, const DeviceCookie& cookie) {
  return cookie.account + "." + cookie.generation + "." + std::to_string(cookie.issuedAt) + "." +
         cookie.id + "." + signature(key, cookie);
}

std::optional<DeviceCookie> readDeviceCookie(const std::string& key, std::string_view text,
                                             std::int64_t now) {
  if (key.empty() || text.size() > kMaxCookieBytes) {
    return std::nullopt;
  }
  std::vector<std::string_view> parts;
  // Splitting stops at six parts. A text with extra dots, such as "a.b.1.c.sig.x", then gives six
  // parts and fails the count check below.
  while (parts.size() < 6) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) {
      break;
    }
    text.remove_prefix(dot + 1);
  }
  if (parts.size() != 5) {
    return std::nullopt;
  }
  // Only the first four parts must be words; the signature part is checked by its length and by
  // the comparison.
  for (std::size_t i = 0; i < 4; ++i) {
    if (!isWord(parts[i])) {
      return std::nullopt;
    }
  }
  DeviceCookie cookie{std::string(parts[0]), std::string(parts[1]), 0, std::string(parts[3])};
  const auto [end, ec] =
      std::from_chars(parts[2].data(), parts[2].data() + parts[2].size(), cookie.issuedAt);
  // One spelling of each cookie: the time as signed, without leading zeros.
  if (ec != std::errc() || end != parts[2].data() + parts[2].size() || cookie.issuedAt < 0 ||
      parts[2] != std::to_string(cookie.issuedAt)) {
    return std::nullopt;
  }
  const std::string expected = signature(key, cookie);
  // The length check comes first because CRYPTO_memcmp reads expected.size() bytes from both
  // sides; it then compares in a time that does not depend on where the bytes differ.
  if (parts[4].size() != expected.size() ||
      CRYPTO_memcmp(parts[4].data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  const auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(kDeviceCookieLifetime);
  // A cookie up to 60 seconds in the future is allowed for clock skew. One exactly
  // kDeviceCookieLifetime old (34,560,000 s) is already refused.
  if (cookie.issuedAt > now + 60 || now - cookie.issuedAt >= lifetime.count()) {
    return std::nullopt;
  }
  return cookie;
}

std::optional<std::string> deviceCookieKey(Store& store, std::string& error) {
  bool inserted = false;
  std::optional<std::string> key;
  // Insert-if-absent followed by a read means that racing instances all read back whichever key
  // was stored first, not their own candidate.
  if (!store.putSettingIfAbsent(kKeySetting, randomHex(32), inserted, error) ||
      !store.getSetting(kKeySetting, key, error)) {
    return std::nullopt;
  }
  // A stored value shorter than 32 characters is refused rather than used as a key.
  if (!key || key->size() < 32) {
    error = "the device cookie key in the database is missing or too short";
    return std::nullopt;
  }
  return key;
}

}  // namespace netcheck
