/*
 * Holds dashboard sessions in a mutex-guarded map keyed by the SHA-256 of each cookie token.
 * create makes two random hex tokens, prunes expired sessions and, when the map is full, evicts
 * the earliest-created one. touch checks expiry and the account generation on each request,
 * returning the CSRF token. accountOf only looks up the account, so a caller reads that account's
 * generation and then calls touch.
 */
#include "collector/dashboard/sessions.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>

#include "collector/dashboard/password.h"

namespace netcheck {
namespace {

// Returns the raw 32-byte digest rather than hex; it is used only as a map key.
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
  // Both limits use >=, so a session exactly idle_ since its last request is already expired.
  return now - session.lastSeen >= idle_ || now - session.created >= lifetime_;
}

SessionStore::Created SessionStore::create(const std::string& account,
                                           const std::string& generation) {
  // Both tokens are drawn before the lock is taken.
  Created out{randomHex(32), randomHex(32)};
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  // Pruning first means a live session is evicted only when the map holds kMaxSessions live ones.
  std::erase_if(sessions_, [&](const auto& entry) { return expired(entry.second, now); });
  if (sessions_.size() >= kMaxSessions) {
    auto oldest = std::min_element(
        sessions_.begin(), sessions_.end(),
        [](const auto& a, const auto& b) { return a.second.created < b.second.created; });
    sessions_.erase(oldest);
  }
  sessions_[digest(out.token)] = {account, out.csrf, generation, now, now};
  return out;
}

std::optional<std::string> SessionStore::accountOf(const std::string& token) {
  // An empty token is rejected before any lookup.
  if (token.empty()) {
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(digest(token));
  if (found == sessions_.end()) {
    return std::nullopt;
  }
  return found->second.account;
}

std::optional<std::string> SessionStore::touch(const std::string& token,
                                               const std::string& generation) {
  if (token.empty()) {
    return std::nullopt;
  }
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(digest(token));
  if (found == sessions_.end()) {
    return std::nullopt;
  }
  // A stale or other-generation session is erased, so every later request with that token finds
  // nothing.
  if (expired(found->second, now) || found->second.generation != generation) {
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

bool sameSecret(const std::string& a, const std::string& b) {
  // Differing sizes return false without comparing bytes, and two empty strings never count as
  // equal.
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace netcheck
