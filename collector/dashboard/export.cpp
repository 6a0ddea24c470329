#include "collector/dashboard/export.h"

#include "common/record/client_data.h"
#include "common/text/csv.h"

namespace netcheck {

std::string csvHeader() {
  std::string out = "id";
  for (auto column : kReportTextColumns) {
    out.append(",").append(column);
  }
  for (auto column : kReportFlagColumns) {
    out.append(",").append(column);
  }
  return out + "\r\n";
}

void appendCsvRow(std::string& out, const StoredReport& report) {
  out += std::to_string(report.id);
  const auto texts = reportTexts(report.row);
  for (auto text : texts) {
    out += ',';
    appendCsvField(out, text);
  }
  for (bool flag : reportFlags(report.row)) {
    out += flag ? ",1" : ",0";
  }
  out += "\r\n";
}

void appendJsonReport(std::string& out, const StoredReport& report) {
  out += "{\"id\":" + std::to_string(report.id);
  // The record's members come from the agent's own writer, in their place among the columns: for
  // a report the agent made, its upload body's members appear here byte for byte.
  constexpr std::size_t kFirstField = kContextColumns.size();
  const auto texts = reportTexts(report.row);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i == kFirstField) {
      const std::string record = encodeClientData(report.row.clientData);
      out += ',';
      out.append(record, 1, record.size() - 2);  // without the braces
    }
    if (i >= kFirstField && i < kFirstField + kClientDataFields.size()) {
      continue;
    }
    out += ',';
    appendJsonString(out, kReportTextColumns[i]);
    out += ':';
    appendJsonString(out, texts[i]);
  }
  const auto flags = reportFlags(report.row);
  for (std::size_t i = 0; i < flags.size(); ++i) {
    out += ',';
    appendJsonString(out, kReportFlagColumns[i]);
    out += flags[i] ? ":true" : ":false";
  }
  out += '}';
}

}  // namespace netcheck
