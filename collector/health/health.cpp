/*
 * Serves the health probe. answer() replies at once from a recent enough result, refuses when too
 * many requests wait or the object is stopping, and otherwise queues the responder and wakes the
 * thread started in the constructor. loop() runs check() outside the lock, stores the result and
 * its time under the lock, then answers every queued responder with that one result, so requests
 * that arrive together share a single check. check() opens a new store, reads one setting and then
 * measures free disk space. The destructor stops and joins the thread before it answers any
 * leftover waiters with "store".
 */
#include "collector/health/health.h"

#include <sys/statvfs.h>

#include <optional>
#include <utility>

#include "collector/store/location.h"

namespace netcheck {
namespace {

// Requests waiting for one check at most; more are answered at once as the store being busy,
// so that a flood of probes holds no memory.
constexpr std::size_t kMaxWaiting = 256;

// An empty problem means healthy, giving 200 with "ok\n"; any word gives 503 with that word on its
// own line, so "disk" becomes "disk\n". no-store keeps caches from replaying an old verdict.
HttpResponse reply(const std::string& problem) {
  HttpResponse res;
  res.status = problem.empty() ? 200 : 503;
  res.setContent(problem.empty() ? "ok\n" : problem + "\n", "text/plain; charset=utf-8");
  res.setHeader("Cache-Control", "no-store");
  return res;
}

}  // namespace

std::string localDatabaseFolder(std::string_view location) {
  const auto parsed = parseDatabaseLocation(location);
  if (parsed.kind != DatabaseKind::kSqlite) {
    return "";
  }
  const std::string& path = parsed.sqlitePath;
  const auto slash = path.rfind('/');
  // The path is cut at its last slash: "/var/lib/x.db" gives "/var/lib", "x.db" has no slash and
  // gives ".", and "/x.db" gives "/" because cutting at index 0 would leave an empty string.
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::optional<std::uint64_t> freeDiskBytes(const std::string& folder) {
  struct statvfs info {};
  if (statvfs(folder.c_str(), &info) != 0) {
    return std::nullopt;
  }
  // f_bavail counts the blocks an unprivileged user may take, in units of f_frsize; it is widened
  // to 64 bits before the multiply.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

HealthCheck::HealthCheck(HealthSettings settings)
    : settings_(std::move(settings)), thread_([this] { loop(); }) {}

HealthCheck::~HealthCheck() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // After the join no check is running, and answer() refuses once stopping_ is set, so nothing
  // else touches waiting_ while it is drained.
  thread_.join();
  for (auto& responder : waiting_) {
    responder(reply("store"));
  }
}

void HealthCheck::install(Router& router) {
  router.addAsync("GET", "/healthz", [this](const HttpRequest&, Responder responder) {
    answer(std::move(responder));
  });
}

void HealthCheck::answer(Responder responder) {
  std::unique_lock lock(mutex_);
  // A result younger than settings_.reuse answers without touching the store; the problem is
  // copied so the reply can be built after the lock is released.
  if (checked_ && Clock::now() - checkedAt_ < settings_.reuse) {
    const std::string problem = lastProblem_;
    lock.unlock();
    responder(reply(problem));
    return;
  }
  if (waiting_.size() >= kMaxWaiting || stopping_) {
    lock.unlock();
    responder(reply("store"));
    return;
  }
  waiting_.push_back(std::move(responder));
  lock.unlock();
  wake_.notify_one();
}

void HealthCheck::loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    // The predicate also covers spurious wakeups. stopping_ wins even when requests wait; the
    // destructor answers those.
    wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) {
      return;
    }
    // The lock is released during the check so that answer() can keep queuing new requests or
    // replying from the cache meanwhile.
    lock.unlock();
    std::string problem = check();
    lock.lock();
    checked_ = true;
    checkedAt_ = Clock::now();
    lastProblem_ = problem;
    auto answered = std::move(waiting_);
    // A moved-from vector is only valid, not guaranteed empty, so it is cleared. Requests that
    // arrive while this batch is answered wait for the next check.
    waiting_.clear();
    lock.unlock();
    for (auto& responder : answered) {
      responder(reply(problem));
    }
    lock.lock();
  }
}

std::string HealthCheck::check() {
  const auto start = Clock::now();
  std::string error;
  auto store = settings_.openStore ? settings_.openStore(error) : nullptr;
  std::optional<std::string> value;
  // The deadline is measured after the read, so a slow store is not cut off; its check completes
  // and is then reported as "store".
  if (store == nullptr || !store->getSetting("health-check", value, error) ||
      Clock::now() - start > settings_.deadline) {
    return "store";
  }
  if (!settings_.dataFolder.empty()) {
    const auto free = freeDiskBytes(settings_.dataFolder);
    if (!free || *free < settings_.minFreeBytes) {
      return "disk";
    }
  }
  return "";
}

}  // namespace netcheck
