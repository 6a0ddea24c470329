/*
 * Checks that the option table agrees with every place that uses it. One test sets each option
 * through the command line, the environment and a configuration file and requires the same parsed
 * result from all three. Another parses each written default and expects the defaults unchanged.
 * The rest compare the usage text, the packaged configuration and the manual's section with what
 * the table generates, writing the expected file beside the build on a mismatch.
 */
#include "collector/option_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "collector/option_texts.h"
#include "collector/options.h"
#include "testing/common/temp_dir.h"

namespace netcheck {
namespace {

using Env = std::map<std::string, std::string>;

// Turns the map into the getenv callback that parseCollectorOptions takes: a missing name gives
// nullopt, so no test reads the real environment.
std::variant<CollectorOptions, OptionsExit> parseGiven(const std::vector<std::string>& args,
                                                       const Env& env = {}) {
  return parseCollectorOptions(args, [&](const std::string& name) -> std::optional<std::string> {
    const auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
}

std::string readWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Writes what a file made from the table should hold beside the build, so that a mismatch can be
// looked at and copied; returns that path.
std::string writeExpected(const std::string& name, const std::string& text) {
  // NETCHECK_GENERATED_DIR comes from the build; the file is truncated so that an earlier run's
  // text never lingers.
  const std::string path = std::string(NETCHECK_GENERATED_DIR) + "/" + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return path;
}

// A value other than the default for every option; an option added without one fails here.
const std::map<std::string, std::string> kTestValues = {
    {"listen", "127.0.0.1:9443"},
    {"tls-cert", "/etc/c.pem"},
    {"tls-key", "/etc/k.pem"},
    {"public-url", "https://netcheck.example.edu.cn"},
    {"db", "postgresql://c@db/netcheck"},
    {"trusted-proxy", "10.0.0.0/8"},
    {"rate-limit", "0"},
    {"daily-quota", "40"},
    {"daily-quota-48", "300"},
    {"quota-exempt", "2001:db8::/32"},
    {"carrier-ranges", "/etc/r.txt"},
    {"workers", "3"},
    {"max-connections", "100000"},
    {"max-connections-per-address", "2"},
    {"read-timeout", "4"},
    {"head-timeout", "12"},
    {"body-timeout", "5"},
    {"queue-memory", "9"},
    {"min-free-disk", "500M"},
    {"keep-days", "10000"},
    {"admin-password-file", "/etc/pw"},
    {"session-timeout", "11"},
    {"timezone", "UTC"},
    {"downloads", "/srv/release"},
    {"contact", "区教育信息中心 王老师"},
};
// Options that are refused without another.
const std::map<std::string, std::vector<std::string>> kCompanions = {
    {"tls-cert", {"--tls-key=/k"}},
    {"tls-key", {"--tls-cert=/c"}},
    {"downloads", {"--public-url=https://a.example"}},
};

TEST(OptionTable, EveryOptionIsReadAlikeFromTheCommandLineTheEnvironmentAndTheFile) {
  testing::TempDir dir;
  const auto defaults = std::get<CollectorOptions>(parseGiven({}));
  for (const auto& option : collectorOptions()) {
    const std::string name(option.name);
    SCOPED_TRACE(name);
    // Fails for an option added to the table without an entry in kTestValues; the size check after
    // the loop catches the reverse.
    ASSERT_TRUE(kTestValues.count(name)) << "no test value for --" << name;
    const std::string& value = kTestValues.at(name);
    std::vector<std::string> args;
    // Options refused on their own get their partner in every run, so the three sources differ
    // only in the option under test.
    if (kCompanions.count(name)) {
      args = kCompanions.at(name);
    }
    auto withArg = args;
    withArg.push_back("--" + name + "=" + value);
    const auto fromArgs = parseGiven(withArg);
    ASSERT_TRUE(std::holds_alternative<CollectorOptions>(fromArgs))
        << std::get<OptionsExit>(fromArgs).text;
    // The test value must change something, or equal results from the three sources would prove
    // nothing.
    EXPECT_NE(std::get<CollectorOptions>(fromArgs), defaults) << "the value changed nothing";

    EXPECT_EQ(option.envName().rfind("NETCHECK_COLLECTOR_", 0), 0U);
    // Only the option itself comes from the environment; the companions stay on the command line.
    const auto fromEnv = parseGiven(args, {{option.envName(), value}});
    ASSERT_TRUE(std::holds_alternative<CollectorOptions>(fromEnv));
    EXPECT_EQ(std::get<CollectorOptions>(fromEnv), std::get<CollectorOptions>(fromArgs));

    const std::string path = dir.path() + "/" + name + ".conf";
    // One "name = value" line, the form readConfigFile accepts.
    std::ofstream(path, std::ios::binary) << name << " = " << value << "\n";
    auto withFile = args;
    withFile.push_back("--config=" + path);
    const auto fromFile = parseGiven(withFile);
    ASSERT_TRUE(std::holds_alternative<CollectorOptions>(fromFile));
    EXPECT_EQ(std::get<CollectorOptions>(fromFile), std::get<CollectorOptions>(fromArgs));
  }
  // Together with the lookup for each option, equal sizes mean kTestValues names exactly the
  // table's options.
  EXPECT_EQ(kTestValues.size(), collectorOptions().size());
}

TEST(OptionTable, EachDefaultIsWhatTheCollectorTakesWithoutTheOption) {
  const auto defaults = std::get<CollectorOptions>(parseGiven({}));
  for (const auto& option : collectorOptions()) {
    // An empty defaultValue means no fixed default, so there is nothing to parse back.
    if (option.defaultValue.empty()) {
      continue;
    }
    const auto given =
        parseGiven({"--" + std::string(option.name) + "=" + std::string(option.defaultValue)});
    ASSERT_TRUE(std::holds_alternative<CollectorOptions>(given)) << option.name;
    EXPECT_EQ(std::get<CollectorOptions>(given), defaults) << option.name;
  }
}

TEST(OptionTable, TheUsageTextNamesEveryOptionInItsColumns) {
  const std::string usage = collectorUsage();
  for (const auto& option : collectorOptions()) {
    const std::string head =
        "\n  --" + std::string(option.name) + " " + std::string(option.valueName);
    EXPECT_NE(usage.find(head), std::string::npos) << head;
    // Each help line fits beside the first column of 26 within 96 columns.
    std::istringstream lines{std::string(option.help)};
    for (std::string line; std::getline(lines, line);) {
      // Counts characters, not bytes: UTF-8 continuation bytes have 10 as their top two bits, so
      // counting all other bytes gives one per code point.
      const auto characters = std::count_if(line.begin(), line.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      });
      EXPECT_LE(characters, 70) << option.name << ": " << line;
      const auto at = usage.find(line + "\n");
      ASSERT_NE(at, std::string::npos) << line;
      // The distance from the preceding newline is 27 when a line starts after 26 spaces.
      // usageEntry pads to that column both after a short head and after each embedded newline.
      EXPECT_EQ(at - usage.rfind('\n', at), 27U) << line;  // from the second column
    }
  }
}

TEST(OptionTable, ThePackagedConfigurationIsTheSampleMadeFromTheTable) {
  const std::string expected = collectorSampleConfig();
  if (readWholeFile(NETCHECK_PACKAGED_CONFIG) != expected) {
    ADD_FAILURE() << NETCHECK_PACKAGED_CONFIG << " differs from the option table's sample; "
                  << "after checking it, copy " << writeExpected("collector.conf", expected)
                  << " over it";
  }
}

// The operator's manual lists the options between two marker lines; the text between them is the
// table's reference.
TEST(OptionTable, TheOperatorsManualListsTheOptionsOfTheTable) {
  // Only the text between the markers is compared, so the rest of the manual is free to change.
  const std::string guide = readWholeFile(NETCHECK_OPERATING_GUIDE);
  constexpr std::string_view kBegin = "<!-- options: from collector/option_table.cpp -->\n";
  constexpr std::string_view kEnd = "<!-- end of options -->\n";
  const auto begin = guide.find(kBegin);
  const auto end = guide.find(kEnd);
  ASSERT_NE(begin, std::string::npos) << NETCHECK_OPERATING_GUIDE << " has no line " << kBegin;
  ASSERT_NE(end, std::string::npos) << NETCHECK_OPERATING_GUIDE << " has no line " << kEnd;
  ASSERT_LT(begin, end);
  // The extracted text starts just after the begin marker's newline and stops before the end
  // marker, so it includes the reference's final newline.
  const std::string listed = guide.substr(begin + kBegin.size(), end - begin - kBegin.size());
  const std::string expected = collectorOptionReference();
  if (listed != expected) {
    ADD_FAILURE() << NETCHECK_OPERATING_GUIDE << " lists other options than the option table; "
                  << "put " << writeExpected("option-reference.md", expected)
                  << " between its marker lines";
  }
}

}  // namespace
}  // namespace netcheck
