/*
 * Takes one report body from a connection and turns it into an HTTP status and reply text. Size,
 * parse and field-limit checks answer at once with 413 or 400. A report that passes is analyzed,
 * stamped and handed to the BatchWriter, whose outcome becomes 200 with the row id, or 503. done
 * runs once per accept, either on this thread or later on a BatchWriter thread.
 */
#include "collector/ingest/intake.h"

#include <utility>
#include <variant>

#include "collector/ingest/batch_writer.h"
#include "collector/ingest/submission.h"
#include "collector/log/log.h"

namespace netcheck {
namespace {

constexpr const char* kTooLarge = "上报内容过大（上限 256 KiB）";
constexpr const char* kFieldTooLarge = "上报内容超出限制：";
constexpr const char* kInvalid = "上报内容无效：";
constexpr const char* kNotStored = "服务器暂时无法保存报告，请稍后重试";

}  // namespace

Intake::Intake(ReportSink& store, const CarrierRanges* ranges, IntakeOptions options)
    : ranges_(ranges),
      options_(options),
      writer_(std::make_unique<BatchWriter>(
          store, BatchWriter::Options{options.maxBatch, options.maxQueueBytes, options.noSpace})) {}

Intake::~Intake() {
  stop();
}

void Intake::stop() {
  writer_->stop();
}

void Intake::accept(std::string body, std::string clientAddress,
                    std::function<void(IntakeReply)> done, std::string userAgent) {
  // Taken on arrival, so the time spent parsing and analyzing already counts against waitLimit.
  const auto deadline = BatchWriter::Clock::now() + options_.waitLimit;
  // Checked before parsing, so an oversized body is never parsed.
  if (body.size() > kMaxBodyBytes) {
    done({413, kTooLarge});
    return;
  }
  auto parsed = parseSubmission(body);
  if (auto* fault = std::get_if<SubmissionError>(&parsed)) {
    done({400, kInvalid + fault->message});
    return;
  }
  // Before anything is queued: a refused report costs no queue space and no disk.
  if (auto fault = checkFieldLimits(std::get<ClientData>(parsed))) {
    done({413, kFieldTooLarge + fault->message});
    return;
  }
  ReportRow row;
  row.clientData = std::move(std::get<ClientData>(parsed));
  row.analysis = analyzeSubmission(row.clientData, clientAddress, ranges_);
  row.receivedAt = utcTimestampNow();
  row.sourceIp = std::move(clientAddress);
  row.userAgent = std::move(userAgent);
  // Copied before the row is moved into the writer, since the callback needs the address for its
  // log line after the row is gone.
  std::string source = row.sourceIp;
  writer_->submit(
      std::move(row), deadline,
      [done = std::move(done), source = std::move(source)](BatchWriter::Outcome outcome) {
        if (outcome.id) {
          done({200, "{\"id\":" + std::to_string(*outcome.id) + "}"});
          return;
        }
        if (outcome.failure != BatchWriter::Failure::kNoSpace) {  // logged once, by the check
          logLine(LogPriority::kError, "report from " + source + " not stored: " + outcome.error);
        }
        // Every outcome without an id gets the same 503 reply: refused, abandoned, failed or out
        // of space.
        done({503, kNotStored});
      });
}

}  // namespace netcheck
