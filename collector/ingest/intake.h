#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "collector/ingest/analysis.h"
#include "collector/ingest/report_sink.h"

namespace netcheck {

// Largest upload body accepted, counted after decompression. Each field has its own, smaller
// limit besides (kClientDataFields).
inline constexpr std::size_t kMaxBodyBytes = std::size_t{256} * 1024;

struct IntakeReply {
  int status = 0;  // 200 committed; 400/413 refused (413: body or a field too big); 503 not stored
  // With 200 the JSON body {"id":N} (application/json); otherwise a short Chinese text that the
  // agent prints (text/plain; charset=utf-8).
  std::string body;
};

struct IntakeOptions {
  // How long a report may wait for the writer to take it into a transaction; past this it is
  // answered 503 and dropped. Once taken, it waits for the transaction's outcome instead.
  std::chrono::milliseconds waitLimit{15000};
  std::size_t maxQueueBytes = std::size_t{64} << 20;  // reports held at once; more get 503
  std::size_t maxBatch = 512;                         // reports per transaction at most
  // See BatchWriter::Options::noSpace: reports are answered 503 while it says true.
  std::function<bool()> noSpace = nullptr;
};

class BatchWriter;

// Where an uploaded report enters: parsing, analysis and the writer behind one call.
class Intake {
 public:
  // `store` and `ranges` (may be null) must outlive the Intake.
  Intake(ReportSink& store, const CarrierRanges* ranges, IntakeOptions options = {});
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // Parses and analyses one decoded (already decompressed) submission body that came from
  // `clientAddress`, queues it for the writer and calls `done` exactly once with the reply.
  // `done` may run on the calling thread before accept() returns (refused at once: bad body,
  // queue full, stopping) or later on a thread of the writer (committed, or never stored). It
  // must be quick and must not call back into the Intake.
  // A 200 means committed; a 503 means the row will never be stored. `userAgent` is kept with
  // the row as it came.
  void accept(std::string body, std::string clientAddress, std::function<void(IntakeReply)> done,
              std::string userAgent = {});

  // Refuses new rows, finishes every row already claimed or pending, ends the writer thread.
  // Safe to call more than once.
  void stop();

 private:
  const CarrierRanges* ranges_;
  IntakeOptions options_;
  std::unique_ptr<BatchWriter> writer_;
};

}  // namespace netcheck
