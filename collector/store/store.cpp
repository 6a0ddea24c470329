#include "collector/store/store.h"

#include "common/text/percent.h"

namespace netcheck {
namespace {

// Calls visit with each text of the row in the order of kReportTextColumns.
template <class Row, class Visit>
void forEachText(Row& row, Visit visit) {
  visit(row.receivedAt);
  visit(row.sourceIp);
  visit(row.userAgent);
  for (const auto& field : kClientDataFields) {
    visit(row.clientData.*field.member);
  }
  visit(row.analysis.dnsCarriers);
  visit(row.analysis.exitCarrier);
}

}  // namespace

std::unique_ptr<Store> openStore(std::string_view location, std::string& error) {
  if (location.starts_with("sqlite:")) {
    const std::string path(location.substr(7));
    if (path.empty()) {
      error = "sqlite: needs a file path, such as sqlite:./netcheck.db";
      return nullptr;
    }
    return openSqliteStore(path, error);
  }
  if (location.starts_with("postgresql://") || location.starts_with("postgres://")) {
    return openPostgresStore(std::string(location), error);
  }
  error = "unknown database \"" + redactDatabaseLocation(location) +
          "\": use sqlite:PATH or postgresql://user@host/dbname";
  return nullptr;
}

std::string redactDatabaseLocation(std::string_view location) {
  constexpr std::string_view kHidden = "***";
  const auto scheme = location.find("://");
  if (scheme == std::string_view::npos) {
    return std::string(location);
  }
  std::string out(location.substr(0, scheme + 3));
  std::string_view rest = location.substr(scheme + 3);
  // The credentials end at the last '@' before the parameters; a password with a stray '@' or '/'
  // in it is still hidden whole.
  const auto query = rest.find('?');
  const auto at = rest.substr(0, query).rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view credentials = rest.substr(0, at);
    const auto colon = credentials.find(':');
    out += credentials.substr(0, colon);
    if (colon != std::string_view::npos) {
      out += ":";
      out += kHidden;
    }
    rest.remove_prefix(at);
  }
  const auto params = rest.find('?');
  out += rest.substr(0, params);
  if (params == std::string_view::npos) {
    return out;
  }
  rest.remove_prefix(params);
  // Parameters: "?name=value&name=value"; a password parameter loses its value.
  while (!rest.empty()) {
    out += rest.front();  // '?' or '&'
    rest.remove_prefix(1);
    const auto end = rest.find('&');
    const std::string_view param = rest.substr(0, end);
    const auto eq = param.find('=');
    if (eq != std::string_view::npos && percentDecode(param.substr(0, eq)) == "password") {
      out += "password=";
      out += kHidden;
    } else {
      out += param;
    }
    rest.remove_prefix(param.size());
  }
  return out;
}

std::array<std::string_view, kReportTextColumns.size()> reportTexts(const ReportRow& row) {
  std::array<std::string_view, kReportTextColumns.size()> texts{};
  std::size_t i = 0;
  forEachText(row, [&](const std::string& text) { texts[i++] = text; });
  return texts;
}

std::array<bool, kReportFlags.size()> reportFlags(const ReportRow& row) {
  std::array<bool, kReportFlags.size()> flags{};
  for (std::size_t i = 0; i < kReportFlags.size(); ++i) {
    flags[i] = row.analysis.*kReportFlags[i].member;
  }
  return flags;
}

ReportRow reportFromColumns(std::span<const std::string> texts, std::span<const bool> flags) {
  ReportRow row;
  std::size_t i = 0;
  forEachText(row, [&](std::string& text) {
    if (i < texts.size()) {
      text = texts[i];
    }
    ++i;
  });
  for (std::size_t f = 0; f < kReportFlags.size() && f < flags.size(); ++f) {
    row.analysis.*kReportFlags[f].member = flags[f];
  }
  return row;
}

}  // namespace netcheck
