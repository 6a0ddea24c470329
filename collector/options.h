#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "collector/collector_options.h"

namespace netcheck {

// Whether the declared or actual address makes the browser's side HTTPS.
bool servesHttps(const CollectorOptions& options);

// Where the password generated at the first start goes without --admin-password-file: beside a
// SQLite database ("PATH.admin-password"); nowhere (empty) for PostgreSQL, which has no place
// beside it.
std::string defaultAdminPasswordFile(const std::string& db);

// `message` with the database location's password hidden: the location itself, as libpq quotes
// it in its errors, and any bare copy of the password.
std::string redactSecrets(std::string message, const std::string& db);

// What the command line asks for when it is not a run: a text to print and an exit status.
struct OptionsExit {
  std::string text;
  int status = 0;
};

// Reads the flags; every flag --NAME may instead come from the environment variable
// NETCHECK_COLLECTOR_NAME (upper case, "-" as "_"), and the command line wins. --trusted-proxy
// may be given several times, or in the environment as a comma-separated list.
std::variant<CollectorOptions, OptionsExit> parseCollectorOptions(
    const std::vector<std::string>& args,
    const std::function<std::optional<std::string>(const std::string&)>& getenv);

// The --help text; its options come from the option table (collector/option_table.h).
std::string collectorUsage();

}  // namespace netcheck
