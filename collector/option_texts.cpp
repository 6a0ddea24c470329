/*
 * Builds three texts from the option table: the --help usage text, the sample configuration file
 * and the Markdown option reference. Each walks collectorOptions in table order and reshapes every
 * entry's help. usageEntry aligns it to a second column, commented and withFileNames turn it into
 * configuration-file comments, and collectorOptionReference flattens it into one table cell.
 */
#include "collector/option_texts.h"

#include <string_view>

#include "collector/option_table.h"
#include "collector/options.h"

namespace netcheck {
namespace {

// The usage text's second column, where the help starts.
constexpr std::size_t kHelpColumn = 26;

// "  HEAD  help" with the help's further lines in the second column; a head too long for the first
// column puts the help on the next line.
std::string usageEntry(std::string_view head, std::string_view help) {
  std::string out = "  ";
  out += head;
  // A head keeps its help on the same line when at least two spaces remain before column 26, that
  // is, when the head is 22 characters or fewer. "--listen ADDR:PORT" (18) gets 6 spaces of
  // padding, while the help of "--max-connections-per-address N" (31) moves to the next line.
  if (out.size() + 2 <= kHelpColumn) {
    out.append(kHelpColumn - out.size(), ' ');
  } else {
    out += '\n';
    out.append(kHelpColumn, ' ');
  }
  // Every newline in the help is followed by 26 spaces, so continuation lines line up under the
  // first.
  for (const char c : help) {
    out += c;
    if (c == '\n') {
      out.append(kHelpColumn, ' ');
    }
  }
  return out + "\n";
}

// The text with "# " before each of its lines.
std::string commented(std::string_view text) {
  // Empty text still yields one "# " line.
  std::string out = "# ";
  for (const char c : text) {
    out += c;
    if (c == '\n') {
      out += "# ";
    }
  }
  return out + "\n";
}

// Help as the configuration file says it: other options by their names there, without "--".
std::string withFileNames(std::string_view help) {
  std::string out;
  for (std::size_t i = 0; i < help.size(); ++i) {
    // Drops "--" only when a lowercase letter follows, so "--tls-key" becomes "tls-key" while a
    // quoted "--" in prose stays. The extra ++i plus the loop's own step skip both dashes.
    if (help.substr(i, 2) == "--" && i + 2 < help.size() && help[i + 2] >= 'a' &&
        help[i + 2] <= 'z') {
      ++i;
      continue;
    }
    out += help[i];
  }
  return out;
}

constexpr std::string_view kSampleHeader =
    R"(# netcheck-collector 的配置文件。每行一个“选项 = 值”，选项名与命令行的长选项相同（不带 --）；
# 以 # 开头的行是注释。命令行和环境变量 NETCHECK_COLLECTOR_<选项> 优先于本文件。
# Configuration of netcheck-collector: one "option = value" a line, named as the long options
# (without --); lines starting with # are comments. The command line and the environment
# (NETCHECK_COLLECTOR_<OPTION>) override this file.
#
# 不要在这里写密码：PostgreSQL 的密码放在 PGPASSFILE 指向的文件里，管理员密码放在
# admin-password-file 指向的、权限为 0600 的文件里。
# No secrets here: the PostgreSQL password goes in the file PGPASSFILE names, the administrator's
# password in its own 0600 file (admin-password-file).
#
# 改动后执行 systemctl restart netcheck-collector 生效。
# Run systemctl restart netcheck-collector after a change.
)";

}  // namespace

std::string collectorUsage() {
  std::string out =
      "Usage: netcheck-collector [OPTIONS]\n"
      "Collects the reports that netcheck-agent uploads and answers its address lookup.\n\n";
  for (const auto& option : collectorOptions()) {
    out += usageEntry("--" + std::string(option.name) + " " + std::string(option.valueName),
                      option.help);
  }
  out += usageEntry("--config FILE",
                    "read options from FILE, one \"option = value\" a line with the\n"
                    "names above (without \"--\"), \"#\" starting a comment line; the\n"
                    "environment and the command line override it");
  out += usageEntry("--help", "show this text");
  out += usageEntry("--version", "show the version");
  out += R"(
Commands:
  netcheck-collector backup --db sqlite:PATH DEST
                          write a checked copy of a SQLite database, also while it runs
  netcheck-collector roster import FILE --db LOCATION
                          replace the roster of schools expected to report with a CSV file's
  netcheck-collector roster export --db LOCATION
                          write the roster as CSV to standard output

Every option can also be set in the environment as NETCHECK_COLLECTOR_<OPTION>, such as
NETCHECK_COLLECTOR_DB=sqlite:/var/lib/netcheck/netcheck.db; the command line wins.
)";
  std::string lists;
  std::size_t count = 0;
  for (const auto& option : collectorOptions()) {
    if (option.repeatable) {
      // In the shown table only trusted-proxy and quota-exempt are repeatable, so this writes
      // "NETCHECK_COLLECTOR_TRUSTED_PROXY and NETCHECK_COLLECTOR_QUOTA_EXEMPT take a
      // comma-separated list."
      lists += (lists.empty() ? "" : " and ") + option.envName();
      ++count;
    }
  }
  if (count > 0) {
    out += lists + (count == 1 ? " takes" : " take") + " a comma-separated list.\n";
  }
  return out;
}

std::string collectorSampleConfig() {
  std::string out(kSampleHeader);
  for (const auto& option : collectorOptions()) {
    std::string help = withFileNames(option.help);
    if (!help.empty() && help.front() >= 'a' && help.front() <= 'z') {
      help.front() = static_cast<char>(help.front() - 'a' + 'A');  // a sentence of its own here
    }
    // Appended piece by piece: GCC 12's -Wrestrict misfires on a literal put before a
    // temporary string (`"x" + std::string`) once it is inlined.
    out += '\n';
    out += commented(option.helpZh);
    out += commented(help);
    const std::string name(option.name);
    // A packaged value becomes a live setting (db in the shown table), a fixed default a commented
    // line, and an option with neither a commented "name =" to fill in.
    if (!option.packagedValue.empty()) {
      out += name + " = " + std::string(option.packagedValue) + "\n";
    } else if (!option.defaultValue.empty()) {
      out += "# " + name + " = " + std::string(option.defaultValue) + "\n";
    } else {
      out += "# " + name + " =\n";
    }
  }
  return out;
}

std::string collectorOptionReference() {
  std::string out =
      "| option | in collector.conf | environment | default | what it does |\n"
      "| --- | --- | --- | --- | --- |\n";
  const auto code = [](std::string_view text) {
    std::string quoted(1, '`');
    quoted.append(text).push_back('`');
    return quoted;
  };
  for (const auto& option : collectorOptions()) {
    std::string help;
    for (const char c : option.help) {
      // Newlines become spaces and pipes are escaped, so each option's help stays inside one
      // Markdown table cell.
      help += c == '\n' ? std::string(" ") : c == '|' ? std::string("\\|") : std::string(1, c);
    }
    std::string flag("--");
    flag.append(option.name).append(" ").append(option.valueName);
    out.append("| ").append(code(flag)).append(" | ").append(code(option.name)).append(" | ");
    out.append(code(option.envName())).append(" | ");
    // An empty default shows as a dash rather than as empty backticks.
    out.append(option.defaultValue.empty() ? std::string("—") : code(option.defaultValue));
    out.append(" | ").append(help).append(" |\n");
  }
  return out;
}

}  // namespace netcheck
