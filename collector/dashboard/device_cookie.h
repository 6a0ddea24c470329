#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace netcheck {

class Store;

// A browser that has logged in before carries a device cookie: proof that it once gave the right
// password for `account`, while the password was of `generation`. Its attempts are counted by
// `id` alone, so that guesses from its network or its very address do not hold it back. The
// cookie is signed with a key kept in the database, so that every instance accepts it, and the
// signature covers the password's generation, so that a new password voids every cookie.
struct DeviceCookie {
  std::string account;
  std::string generation;
  std::int64_t issuedAt = 0;  // Unix seconds
  std::string id;             // random, hex
};

// How long a device cookie is good for: about as long as browsers keep a cookie.
inline constexpr std::chrono::hours kDeviceCookieLifetime{400 * 24};

// The cookie's text, "ACCOUNT.GENERATION.ISSUED.ID.SIGNATURE" (HMAC-SHA256 under `key`, in hex).
// `account` and `generation` are letters, digits, '-' and '_'.
std::string signDeviceCookie(const std::string& key, const DeviceCookie& cookie);

// The cookie that `text` holds when its signature under `key` is right and it was issued at most
// kDeviceCookieLifetime before `now` (Unix seconds); nothing for anything else. Whether its
// generation is the password's of today is the caller's to check.
std::optional<DeviceCookie> readDeviceCookie(const std::string& key, std::string_view text,
                                             std::int64_t now);

// The key device cookies are signed with: the one kept in the database, or, at the first start, a
// new random one stored there (of several instances starting at once, the one stored first).
std::optional<std::string> deviceCookieKey(Store& store, std::string& error);

}  // namespace netcheck
