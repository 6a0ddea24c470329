#include "collector/dashboard/export.h"

#include "common/record/client_data.h"
#include "common/text/utf8.h"

namespace netcheck {
namespace {

// Columns left out of the exports: the raw body repeats the fields.
bool exported(std::string_view column) {
  return column != "raw_body";
}

void appendCsvField(std::string& out, std::string_view text) {
  out += '"';
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' ||
                        text[0] == '\t' || text[0] == '\r')) {
    out += '\'';
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto decoded = decodeUtf8(text, pos);
    if (!decoded) {
      out += "\xEF\xBF\xBD";
      ++pos;
      continue;
    }
    if (text[pos] == '"') {
      out += "\"\"";
    } else {
      out.append(text.substr(pos, decoded->length));
    }
    pos += decoded->length;
  }
  out += '"';
}

}  // namespace

std::string csvHeader() {
  std::string out = "id";
  for (auto column : kReportTextColumns) {
    if (exported(column)) {
      out += "," + std::string(column);
    }
  }
  for (auto column : kReportFlagColumns) {
    out += "," + std::string(column);
  }
  return out + "\r\n";
}

void appendCsvRow(std::string& out, const StoredReport& report) {
  out += std::to_string(report.id);
  const auto texts = reportTexts(report.row);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (exported(kReportTextColumns[i])) {
      out += ',';
      appendCsvField(out, texts[i]);
    }
  }
  for (bool flag : reportFlags(report.row)) {
    out += flag ? ",1" : ",0";
  }
  out += "\r\n";
}

void appendJsonReport(std::string& out, const StoredReport& report) {
  out += "{\"id\":" + std::to_string(report.id);
  const auto texts = reportTexts(report.row);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (exported(kReportTextColumns[i])) {
      out += ',';
      appendJsonString(out, kReportTextColumns[i]);
      out += ':';
      appendJsonString(out, texts[i]);
    }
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
