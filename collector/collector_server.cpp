/*
 * Builds the collector from its options and serves until stopped. create() wires the writer into
 * an intake that a disk-space floor can halt, and gives the health check a reader connection of
 * its own. It builds the dashboard and the optional download page, registers all routes in one
 * router, and starts the HTTP server; any failure returns null with `error` set. run() warms the
 * dashboard and waits for stop(). shutDown() then drains requests, stops the intake, and releases
 * the health check and the server, in that order and only once.
 */
#include "collector/collector_server.h"

#include <cstdio>

#include "collector/http/api_routes.h"

namespace netcheck {
namespace {

// Longest wait at shutdown for the requests in progress: a report waits at most the intake's
// limit for its transaction, a dashboard page for its query.
constexpr std::chrono::seconds kDrainLimit{20};

}  // namespace

DashboardSettings dashboardSettingsFor(const CollectorOptions& options) {
  DashboardSettings settings;
  settings.passwordFile = options.adminPasswordFile;
  // The path for a generated admin password is derived from the database location.
  settings.generatedPasswordFile = defaultAdminPasswordFile(options.db);
  settings.sessionIdle = std::chrono::minutes(options.sessionTimeoutMinutes);
  settings.https = servesHttps(options);
  settings.trustedProxies = options.trustedProxies;
  settings.timeZone = options.timeZone;
  return settings;
}

HttpServerOptions httpServerOptionsFor(const CollectorOptions& options) {
  HttpServerOptions out;
  out.host = options.listenHost;
  out.port = options.listenPort;
  out.tlsCertFile = options.tlsCert;
  out.tlsKeyFile = options.tlsKey;
  out.strictTransportSecurity = servesHttps(options);
  out.workers = options.workers;
  out.maxConnections = options.maxConnections;
  out.maxConnectionsPerAddress = options.maxConnectionsPerAddress;
  out.trustedProxies = options.trustedProxies;
  out.idleTimeoutSeconds = options.readTimeoutSeconds;
  out.headTimeoutSeconds = options.headTimeoutSeconds;
  out.bodyTimeoutSeconds = options.bodyTimeoutSeconds;
  // The body limit is the fixed kMaxBodyBytes, not an option. The idle timeout comes from
  // readTimeoutSeconds.
  out.maxBodyBytes = kMaxBodyBytes;
  return out;
}

// With no wide quota given, the /48 limit falls back to DailyQuota::defaultWideLimit of the daily
// quota.
CollectorServer::CollectorServer(const CollectorOptions& options)
    : options_(options),
      limiter_(options.rateLimit),
      quota_(DailyQuota::Limits{.perDay = options.dailyQuota,
                                .perDayWide = options.dailyQuotaWide.value_or(
                                    DailyQuota::defaultWideLimit(options.dailyQuota))},
             options.quotaExempt) {}

CollectorServer::~CollectorServer() {
  shutDown();
}

std::unique_ptr<CollectorServer> CollectorServer::create(
    const CollectorOptions& options, std::unique_ptr<ReportSink> writer,
    std::unique_ptr<Store> reader, std::optional<CarrierRanges> ranges, std::string& error,
    std::optional<DashboardSettings> dashboard, std::optional<Release> release) {
  // Built with new because the constructor is private.
  std::unique_ptr<CollectorServer> server(new CollectorServer(options));
  server->writer_ = std::move(writer);
  server->ranges_ = std::move(ranges);
  IntakeOptions intake;
  // MiB to bytes: the default 64 becomes 64 << 20 = 67108864.
  intake.maxQueueBytes = std::size_t{options.queueMemoryMiB} << 20;
  server->diskFloor_ =
      std::make_unique<DiskFloor>(localDatabaseFolder(options.db), options.minFreeDiskBytes);
  // The lambda holds a raw pointer to the server's DiskFloor, which is declared before the intake
  // and so is destroyed after it.
  intake.noSpace = [floor = server->diskFloor_.get()] { return floor->below(); };
  server->intake_ = std::make_unique<Intake>(*server->writer_,
                                             server->ranges_ ? &*server->ranges_ : nullptr, intake);
  // The health check opens a connection of its own for every check, from one kept for that.
  std::shared_ptr<Store> healthBase;
  // Without a reader, or when opening one fails, the health check gets no openStore.
  if (reader) {
    std::string problem;
    healthBase = reader->openReader(problem);
  }
  HealthSettings health;
  if (healthBase) {
    health.openStore = [healthBase](std::string& problem) {
      return healthBase->openReader(problem);
    };
  }
  health.dataFolder = localDatabaseFolder(options.db);
  health.minFreeBytes = options.minFreeDiskBytes;
  server->health_ = std::make_unique<HealthCheck>(std::move(health));
  // Settings passed in replace the option-derived ones, but lowDisk is set on them either way.
  DashboardSettings dashboardSettings = dashboard ? *dashboard : dashboardSettingsFor(options);
  dashboardSettings.lowDisk = [floor = server->diskFloor_.get()] { return floor->below(); };
  if (release) {
    server->downloads_ = std::make_unique<Downloads>(std::move(*release), options.contact);
    dashboardSettings.invitation = {server->downloads_->pageUrl(),
                                    server->downloads_->commandLines()};
  }
  // The dashboard takes the reader only after the health check has opened its own connection from
  // it.
  server->dashboard_ = Dashboard::create(std::move(reader), std::move(dashboardSettings), error);
  if (!server->dashboard_) {
    return nullptr;
  }
  Router router;
  addApiRoutes(router, *server->intake_, server->limiter_, server->quota_);
  server->health_->install(router);
  server->dashboard_->install(router);
  if (server->downloads_) {
    server->downloads_->install(router);
  }
  // The not-found route goes in last, after every real route.
  addNotFound(router);
  server->http_ = HttpServer::start(httpServerOptionsFor(options), std::move(router), error);
  if (!server->http_) {
    return nullptr;
  }
  return server;
}

std::string CollectorServer::url() const {
  const bool v6 = options_.listenHost.find(':') != std::string::npos;
  return std::string(options_.tlsCert.empty() ? "http://" : "https://") +
         (v6 ? "[" + options_.listenHost + "]" : options_.listenHost) + ":" +
         std::to_string(port());
}

void CollectorServer::run() {
  // The server answers already; this thread has nothing else to do until it is stopped.
  dashboard_->warmUp();
  {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and a stop() that came before this wait began.
    stopped_.wait(lock, [this] { return stopRequested_; });
  }
  shutDown();
}

void CollectorServer::stop() {
  std::lock_guard lock(mutex_);
  stopRequested_ = true;
  stopped_.notify_all();
}

void CollectorServer::shutDown() {
  // The destructor calls this again after run() has already done so; the flag makes the second
  // call do nothing.
  if (shutDown_) {
    return;
  }
  shutDown_ = true;
  if (http_) {
    http_->stopAccepting();
    // Reports already accepted are still committed while the requests finish...
    http_->waitIdle(kDrainLimit);
  }
  // ...and whatever still waits is answered now: committed, or refused as never stored.
  if (intake_) {
    intake_->stop();
  }
  health_.reset();  // a check still running answers its requests before the server goes
  if (http_) {
    // A short second wait for requests still running after the intake stopped, before the server
    // is destroyed.
    http_->waitIdle(std::chrono::seconds(2));
    http_.reset();  // no request runs past here: the dashboard and the intake may go
  }
}

std::string CollectorServer::downloadPageUrl() const {
  return downloads_ ? url() + "/get" : std::string();
}

bool CollectorServer::reloadAdminPassword(std::string& message) {
  return dashboard_->reloadPasswordFile(message);
}

bool CollectorServer::reloadCertificate(std::string& message) {
  // Plain HTTP has no certificate to reload, so the call is refused rather than attempted.
  if (!http_->tls()) {
    message = "no TLS certificate to reload: the collector serves plain HTTP";
    return false;
  }
  std::string error;
  if (!http_->reloadCertificate(error)) {
    message = "TLS certificate not reloaded, the current one stays: " + error;
    return false;
  }
  message = "TLS certificate reloaded from " + options_.tlsCert + " and " + options_.tlsKey;
  return true;
}

std::string CollectorServer::generatedAdminPasswordFile() const {
  return dashboard_->generatedPasswordFile();
}

}  // namespace netcheck
