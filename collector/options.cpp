#include "collector/options.h"

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "collector/option_table.h"
#include "collector/store/location.h"
#include "collector/store/store.h"
#include "common/text/ascii.h"
#include "common/text/percent.h"
#include "common/version/version.h"

namespace netcheck {
namespace {

// One value of an option and where it came from: empty for the command line and the environment,
// "FILE:LINE: " for the configuration file, put before any complaint about the value.
struct GivenValue {
  std::string value;
  std::string origin;
};
using GivenOptions = std::map<std::string, std::vector<GivenValue>>;

OptionsExit usageError(const std::string& message) {
  return {"netcheck-collector: " + message + "\nTry 'netcheck-collector --help'.\n", 2};
}

// The configuration file: one "name = value" a line, the long options' names without "--";
// blank lines and lines starting with "#" are skipped. An option given twice in the file is an
// error unless it is repeatable, as is an unknown name or a line without "=".
std::optional<OptionsExit> readConfigFile(const std::string& path, GivenOptions& out) {
  constexpr std::size_t kMaxConfigBytes = 1 << 20;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return usageError("cannot read the configuration file '" + path + "'");
  }
  std::string text(kMaxConfigBytes + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kMaxConfigBytes) {
    return usageError("the configuration file '" + path + "' is larger than 1 MiB");
  }
  std::map<std::string, unsigned> firstLine;
  std::istringstream lines(text);
  std::string line;
  for (unsigned number = 1; std::getline(lines, line); ++number) {
    const std::string where = path + ":" + std::to_string(number) + ": ";
    const std::string_view content = trimAsciiSpace(line);
    if (content.empty() || content.front() == '#') {
      continue;
    }
    const auto eq = content.find('=');
    if (eq == std::string_view::npos) {
      return usageError(where + "expected 'option = value', got '" + std::string(content) + "'");
    }
    const std::string name(trimAsciiSpace(content.substr(0, eq)));
    const std::string value(trimAsciiSpace(content.substr(eq + 1)));
    const CollectorOption* option = findCollectorOption(name);
    if (option == nullptr) {
      return usageError(where + "unknown option '" + name + "'");
    }
    if (const auto first = firstLine.find(name); first != firstLine.end() && !option->repeatable) {
      return usageError(where + "option '" + name + "' is already set on line " +
                        std::to_string(first->second));
    }
    firstLine.emplace(name, number);
    out[name].push_back({value, where});
  }
  return std::nullopt;
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto piece = text.substr(start, comma - start);
    if (!trimAsciiSpace(piece).empty()) {
      out.push_back(piece);
    }
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  return out;
}

}  // namespace

std::string defaultAdminPasswordFile(const std::string& db) {
  const auto location = parseDatabaseLocation(db);
  return location.kind == DatabaseKind::kSqlite && !location.sqlitePath.empty()
             ? location.sqlitePath + ".admin-password"
             : std::string();
}

namespace {

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) {
    return;
  }
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// The passwords a database location holds, each as written and percent-decoded.
std::vector<std::string> locationPasswords(std::string_view location) {
  std::vector<std::string> out;
  for (const auto& secret : parseDatabaseLocation(location).secrets) {
    out.emplace_back(location.substr(secret.valueAt, secret.end - secret.valueAt));
  }
  const std::size_t written = out.size();
  for (std::size_t i = 0; i < written; ++i) {
    out.push_back(percentDecode(out[i]));
  }
  return out;
}

}  // namespace

std::string redactSecrets(std::string message, const std::string& db) {
  replaceAll(message, db, redactDatabaseLocation(db));
  for (const auto& password : locationPasswords(db)) {
    replaceAll(message, password, "***");
  }
  return message;
}

bool servesHttps(const CollectorOptions& options) {
  return !options.tlsCert.empty() || options.publicUrl.starts_with("https://");
}

std::variant<CollectorOptions, OptionsExit> parseCollectorOptions(
    const std::vector<std::string>& args,
    const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  // The command line first, to find --config; it overrides the environment, which overrides the
  // configuration file.
  GivenOptions fromArgs;
  std::optional<std::string> configFile = getenv("NETCHECK_COLLECTOR_CONFIG");
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      return OptionsExit{collectorUsage(), 0};
    }
    if (arg == "--version") {
      return OptionsExit{"netcheck-collector " + std::string(kVersion) + "\n", 0};
    }
    if (!arg.starts_with("--")) {
      return usageError("unexpected argument '" + arg + "'");
    }
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (findCollectorOption(name) == nullptr && name != "config") {
      return usageError("unknown option '--" + name + "'");
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return usageError("option '--" + name + "' needs a value");
      }
      value = args[++i];
    }
    if (name == "config") {
      configFile = *value;
    } else {
      fromArgs[name].push_back({*value, ""});
    }
  }

  GivenOptions given;
  if (configFile) {
    if (auto error = readConfigFile(*configFile, given)) {
      return *error;
    }
  }
  for (const auto& option : collectorOptions()) {
    if (auto value = getenv(option.envName())) {
      auto& values = given[std::string(option.name)];
      values.clear();
      for (auto& piece : option.repeatable ? splitList(*value) : std::vector{*value}) {
        values.push_back({std::move(piece), ""});
      }
    }
  }
  for (auto& [name, values] : fromArgs) {
    given[name] = values;
  }

  // Each option's values in the order of their names, so that of several mistakes the same one is
  // named every time; a repeatable option takes every value given, any other its last one.
  CollectorOptions out;
  for (const auto& [name, values] : given) {
    const CollectorOption& option = *findCollectorOption(name);
    if (values.empty()) {
      continue;  // a list in the environment with no entry
    }
    for (std::size_t i = option.repeatable ? 0 : values.size() - 1; i < values.size(); ++i) {
      // A complaint about a value says where it came from when that was the configuration file.
      if (auto complaint = option.read(option.name, values[i].value, out)) {
        return usageError(values[i].origin + *complaint);
      }
    }
  }
  if (out.tlsCert.empty() != out.tlsKey.empty()) {
    return usageError("--tls-cert and --tls-key go together");
  }
  if (!out.downloads.empty() && out.publicUrl.empty()) {
    return usageError(
        "--downloads needs --public-url, the address that the download page's lines name");
  }
  return out;
}

}  // namespace netcheck
