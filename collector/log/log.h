#pragma once

#include <string_view>

namespace netcheck {

// How much a log line matters, as syslog numbers it, so that `journalctl -p warning` shows what
// needs an administrator.
enum class LogPriority { kError = 3, kWarning = 4, kInfo = 6 };

// Writes one line about one event, in one write so that lines from several threads never mix.
// Control characters in the message (line breaks among them: a message may quote what a client
// sent) become spaces, so that one event is always one line.
//
// Started by systemd with standard error going to the journal (JOURNAL_STREAM names it), every
// line goes to standard error starting with its priority ("<4>"), and without the program's
// name, which the journal adds. Otherwise errors and warnings go to standard error after
// "netcheck-collector: ", and information goes to standard output as it is.
void logLine(LogPriority priority, std::string_view message);

}  // namespace netcheck
