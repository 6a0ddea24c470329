#pragma once

#include <string>

namespace netcheck {

// Texts made from the option table (collector/option_table.h); collectorUsage, the --help text,
// is declared in collector/options.h.

// The configuration file that the Debian package installs (packaging/collector.conf): every option
// with its help in both languages, at its default and commented out, except those it sets.
std::string collectorSampleConfig();

// The option reference of the operator's manual (docs/operating.md): a Markdown table of every
// option's name, configuration-file name, environment variable, default and help.
std::string collectorOptionReference();

}  // namespace netcheck
