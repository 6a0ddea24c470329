#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "collector/dashboard/dashboard.h"
#include "collector/downloads/downloads.h"
#include "collector/health/disk_floor.h"
#include "collector/health/health.h"
#include "collector/http/daily_quota.h"
#include "collector/http/http_server.h"
#include "collector/http/rate_limiter.h"
#include "collector/ingest/analysis.h"
#include "collector/ingest/intake.h"
#include "collector/options.h"
#include "collector/store/store.h"

namespace netcheck {

// The collector put together: the store, the intake that commits reports, the dashboard, and the
// HTTP(S) server that routes GET /api/ip, POST /api/client_submit, GET /healthz and the
// dashboard's pages.
class CollectorServer {
 public:
  // Listens and serves at once; nothing, with `error` set, when the TLS files, the address or the
  // dashboard's password are unusable. Reports are committed to `writer`; the dashboard reads
  // `reader` (its own connection), and without one shows that it is unavailable. `ranges` may be
  // empty. `dashboard` replaces the settings that the options give (tests use it for a cheaper
  // password hash). With a `release` (loadRelease of --downloads), /get hands it out and the
  // dashboard's overview shows where.
  static std::unique_ptr<CollectorServer> create(
      const CollectorOptions& options, std::unique_ptr<ReportSink> writer,
      std::unique_ptr<Store> reader, std::optional<CarrierRanges> ranges, std::string& error,
      std::optional<DashboardSettings> dashboard = std::nullopt,
      std::optional<Release> release = std::nullopt);
  ~CollectorServer();
  CollectorServer(const CollectorServer&) = delete;
  CollectorServer& operator=(const CollectorServer&) = delete;

  int port() const { return http_->port(); }
  // "http://host:port" or "https://host:port", the host as given to --listen.
  std::string url() const;

  // Waits for stop(), then ends in order: no new connections, the requests in progress answered,
  // every report already accepted committed or refused.
  void run();
  // Safe from any thread (and from a thread that waits for signals).
  void stop();

  // The download page's address on this server (its own address, not --public-url); empty
  // without --downloads.
  std::string downloadPageUrl() const;
  // Reads the TLS certificate and key again (on SIGHUP) for the connections that open from now
  // on; the connections already open keep theirs. `message` says what was done, or why the
  // current pair stays.
  bool reloadCertificate(std::string& message);
  // Reads the admin password file again (on SIGHUP); see Dashboard::reloadPasswordFile.
  bool reloadAdminPassword(std::string& message);

  // The file the dashboard password generated at this start was written to; empty when none was.
  std::string generatedAdminPasswordFile() const;

 private:
  explicit CollectorServer(const CollectorOptions& options);
  void shutDown();

  CollectorOptions options_;
  std::unique_ptr<ReportSink> writer_;
  std::optional<CarrierRanges> ranges_;
  RateLimiter limiter_;
  DailyQuota quota_;
  std::unique_ptr<DiskFloor> diskFloor_;  // asked by the intake's writer: declared before it
  std::unique_ptr<Intake> intake_;
  std::unique_ptr<Dashboard> dashboard_;
  std::unique_ptr<Downloads> downloads_;
  std::unique_ptr<HealthCheck> health_;
  std::unique_ptr<HttpServer> http_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopRequested_ = false;
  bool shutDown_ = false;
};

// The server's settings that the command line gives.
HttpServerOptions httpServerOptionsFor(const CollectorOptions& options);
// The dashboard's settings that the command line gives.
DashboardSettings dashboardSettingsFor(const CollectorOptions& options);

}  // namespace netcheck
