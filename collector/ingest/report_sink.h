#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "collector/ingest/report_row.h"

namespace netcheck {

// Where the writer commits accepted reports. The database stores implement it; the ingest side
// knows nothing else of them.
class ReportSink {
 public:
  virtual ~ReportSink() = default;

  // Stores all rows in one transaction and gives their ids in order, once the commit is durable.
  // A store may refuse a row for what it holds and still commit the others: that row's id is 0,
  // and `error` says why. On failure nothing of the batch is stored and `error` says why.
  virtual bool insert(std::span<const ReportRow> rows, std::vector<std::int64_t>& ids,
                      std::string& error) = 0;
};

}  // namespace netcheck
