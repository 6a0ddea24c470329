#include "collector/dashboard/sessions.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>

#include "collector/dashboard/password.h"

namespace netcheck {
namespace {

std::string digest(const std::string& token) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

}  // namespace

SessionStore::SessionStore(std::chrono::seconds idle, std::chrono::seconds lifetime,
                           DashboardClock clock)
    : idle_(idle), lifetime_(lifetime), clock_(std::move(clock)) {}

bool SessionStore::expired(const Session& session,
                           std::chrono::steady_clock::time_point now) const {
  return now - session.lastSeen >= idle_ || now - session.created >= lifetime_;
}

SessionStore::Created SessionStore::create() {
  Created out{randomHex(32), randomHex(32)};
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [&](const auto& entry) { return expired(entry.second, now); });
  if (sessions_.size() >= kMaxSessions) {
    auto oldest = std::min_element(
        sessions_.begin(), sessions_.end(),
        [](const auto& a, const auto& b) { return a.second.created < b.second.created; });
    sessions_.erase(oldest);
  }
  sessions_[digest(out.token)] = {out.csrf, now, now};
  return out;
}

std::optional<std::string> SessionStore::touch(const std::string& token) {
  if (token.empty()) {
    return std::nullopt;
  }
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(digest(token));
  if (found == sessions_.end()) {
    return std::nullopt;
  }
  if (expired(found->second, now)) {
    sessions_.erase(found);
    return std::nullopt;
  }
  found->second.lastSeen = now;
  return found->second.csrf;
}

void SessionStore::remove(const std::string& token) {
  std::lock_guard lock(mutex_);
  sessions_.erase(digest(token));
}

LoginThrottle::LoginThrottle(unsigned maxFailures, std::chrono::seconds window,
                             DashboardClock clock)
    : maxFailures_(maxFailures), window_(window), clock_(std::move(clock)) {}

bool LoginThrottle::reserveAttempt(const std::string& address) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  std::erase_if(failures_, [&](const auto& entry) { return now - entry.second.first >= window_; });
  auto& entry = failures_[address];
  if (entry.count >= maxFailures_) {
    return false;
  }
  if (entry.count == 0) {
    entry.first = now;
  }
  ++entry.count;
  return true;
}

void LoginThrottle::succeeded(const std::string& address) {
  std::lock_guard lock(mutex_);
  failures_.erase(address);
}

bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace netcheck
