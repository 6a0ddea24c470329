#include "collector/store/pg_connection.h"

#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

namespace netcheck {
namespace {

struct ConninfoFree {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

bool command(PGconn* conn, const char* sql, std::string& error) {
  db::PgResult result(PQexec(conn, sql));
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    error = pgErrorMessage(conn);
    return false;
  }
  return true;
}

}  // namespace

std::string pgErrorMessage(const PGconn* conn) {
  std::string message = PQerrorMessage(conn);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

db::PgConn connectPostgres(const std::string& location, bool limitStatements, std::string& error) {
  char* parseError = nullptr;
  std::unique_ptr<PQconninfoOption, ConninfoFree> parsed(
      PQconninfoParse(location.c_str(), &parseError));
  if (!parsed) {
    error = parseError != nullptr ? parseError : "out of memory";
    PQfreemem(parseError);
    while (!error.empty() && error.back() == '\n') {
      error.pop_back();
    }
    return nullptr;
  }
  // The location's own settings, passed on one by one, so that ours are only added beside them.
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  bool hasConnectTimeout = std::getenv("PGCONNECT_TIMEOUT") != nullptr;
  for (const PQconninfoOption* option = parsed.get(); option->keyword != nullptr; ++option) {
    if (option->val == nullptr) {
      continue;
    }
    hasConnectTimeout = hasConnectTimeout || std::string_view(option->keyword) == "connect_timeout";
    keywords.push_back(option->keyword);
    values.push_back(option->val);
  }
  if (!hasConnectTimeout) {
    keywords.push_back("connect_timeout");
    values.push_back(kPgConnectTimeoutSeconds);
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);

  db::PgConn conn(PQconnectdbParams(keywords.data(), values.data(), 0));
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    error = conn ? pgErrorMessage(conn.get()) : "out of memory";
    return nullptr;
  }
  // Notices (such as "already exists, skipping") are not errors.
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  const std::string limit = std::string("SELECT set_config('statement_timeout', '") +
                            kPgStatementTimeout +
                            "', false) WHERE current_setting('statement_timeout') IN ('0', '0ms')";
  if ((limitStatements && !command(conn.get(), limit.c_str(), error)) ||
      !command(conn.get(), "SET TIME ZONE 'UTC'", error)) {
    return nullptr;
  }
  return conn;
}

}  // namespace netcheck
