#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "collector/collector_options.h"

namespace netcheck {

// Reads one value of an option into `out`; returns the complaint (naming the option as "--NAME")
// when the value is not one the option takes. `name` is the option's name.
using ReadOptionValue = std::optional<std::string> (*)(std::string_view name,
                                                       const std::string& value,
                                                       CollectorOptions& out);

// One option of the collector: everything the command line, the environment, the configuration
// file, the usage text, the sample configuration file and the operator's reference say of it.
struct CollectorOption {
  // "--NAME" on the command line and "NAME" in the configuration file (see envName for the
  // environment).
  std::string_view name;
  std::string_view valueName;  // what the usage text calls its value
  // Its type, limits and the field of CollectorOptions it sets.
  ReadOptionValue read;
  // Given several times, every value counts (a comma-separated list in the environment);
  // otherwise the last one given wins.
  bool repeatable;
  // The default, written as a value of the option; empty when there is none, or when it is not
  // one fixed value (the help says what it is).
  std::string_view defaultValue;
  // What it does, for the usage text, the sample file and the reference: lines of at most 70
  // characters, separated by "\n", naming other options as "--NAME".
  std::string_view help;
  // The same for the sample configuration file's Chinese readers.
  std::string_view helpZh;
  // The value that the Debian package's configuration file sets; empty: left at the default.
  std::string_view packagedValue = {};

  // NETCHECK_COLLECTOR_NAME: upper case, "-" as "_".
  std::string envName() const;
};

// Every option, in the order of the usage text.
std::span<const CollectorOption> collectorOptions();

// The option called `name`, or nullptr.
const CollectorOption* findCollectorOption(std::string_view name);

}  // namespace netcheck
