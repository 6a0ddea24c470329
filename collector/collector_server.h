#pragma once

#include <memory>
#include <optional>
#include <string>

#include "collector/analysis.h"
#include "collector/batch_writer.h"
#include "collector/options.h"
#include "collector/rate_limiter.h"
#include "collector/store.h"

namespace httplib {
class Server;
}

namespace netcheck {

class Dashboard;

// Largest upload body accepted.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{1024} * 1024;
// Larger bodies are not even read to their end: the connection is closed after the refusal.
inline constexpr std::size_t kMaxDrainBytes = std::size_t{16} * kMaxBodyBytes;

// The HTTP(S) front of the collector: GET /api/ip and POST /api/client_submit.
class CollectorServer {
 public:
  // Binds the listening socket; nothing, with `error` set, when the TLS files or the address are
  // unusable. `ranges` may be empty.
  static std::unique_ptr<CollectorServer> create(const CollectorOptions& options,
                                                 std::unique_ptr<ReportStore> store,
                                                 std::optional<CarrierRanges> ranges,
                                                 std::string& error);
  ~CollectorServer();
  CollectorServer(const CollectorServer&) = delete;
  CollectorServer& operator=(const CollectorServer&) = delete;

  int port() const { return port_; }
  // "http://host:port" or "https://host:port", the host as given to --listen.
  std::string url() const;

  // Serves until stop(). Returns once the requests in progress are answered and every row
  // queued for the store is committed.
  void run();
  // Safe from any thread (and from a thread that waits for signals).
  void stop();

  // The dashboard password generated at this start, to be shown once; empty when none was.
  std::string takeGeneratedAdminPassword();

 private:
  CollectorServer(const CollectorOptions& options, std::unique_ptr<ReportStore> store,
                  std::optional<CarrierRanges> ranges);
  void installHandlers();

  CollectorOptions options_;
  std::unique_ptr<ReportStore> store_;
  std::optional<CarrierRanges> ranges_;
  RateLimiter limiter_;
  std::unique_ptr<BatchWriter> writer_;
  std::unique_ptr<httplib::Server> http_;
  std::unique_ptr<Dashboard> dashboard_;
  int port_ = 0;
};

}  // namespace netcheck
