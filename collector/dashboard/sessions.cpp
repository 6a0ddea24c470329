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

LoginThrottle::LoginThrottle(Settings settings, DashboardClock clock)
    : settings_(settings),
      clock_(std::move(clock)),
      checkTokens_(static_cast<double>(settings.checksPerSecond)),
      tokensUpdated_(clock_()) {}

LoginThrottle::Decision LoginThrottle::reserveAttempt(const std::string& source) {
  using std::chrono::duration_cast;
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  if (now - lastSweep_ >= std::chrono::minutes(1)) {
    std::erase_if(failures_, [&](const auto& entry) {
      return now - entry.second.last >= settings_.forgetAfter;
    });
    lastSweep_ = now;
  }
  const auto found = failures_.find(source);
  if (found != failures_.end() && now < found->second.nextAllowed) {
    const auto left = found->second.nextAllowed - now;
    auto seconds = duration_cast<std::chrono::seconds>(left);
    if (seconds < left) {
      ++seconds;
    }
    return {Verdict::kWait, seconds};
  }
  // The global allowance: a bucket of one second's checks, refilled as time passes.
  const double rate = settings_.checksPerSecond;
  checkTokens_ = std::min(
      rate, checkTokens_ + std::chrono::duration<double>(now - tokensUpdated_).count() * rate);
  tokensUpdated_ = now;
  if (checkTokens_ < 1) {
    return {Verdict::kBusy, std::chrono::seconds(1)};
  }
  checkTokens_ -= 1;
  auto& entry = failures_[source];
  ++entry.count;
  entry.last = now;
  if (entry.count <= settings_.freeFailures) {
    entry.nextAllowed = now;
  } else {
    auto wait = settings_.firstWait;
    for (unsigned i = settings_.freeFailures + 1; i < entry.count && wait < settings_.maxWait;
         ++i) {
      wait *= 2;
    }
    entry.nextAllowed = now + std::min(wait, settings_.maxWait);
  }
  return {Verdict::kCheck, std::chrono::seconds(0)};
}

void LoginThrottle::succeeded(const std::string& source) {
  std::lock_guard lock(mutex_);
  failures_.erase(source);
}

bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace netcheck
