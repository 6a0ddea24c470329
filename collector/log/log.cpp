/*
 * Formats one log line and writes it to standard error or standard output. Once per process,
 * stderrIsJournal checks whether standard error is still the stream that JOURNAL_STREAM names.
 * logLine then chooses a prefix and a descriptor from that result and the priority, trims trailing
 * line breaks, turns control bytes into spaces and passes the line to writeAll, which keeps
 * writing until the whole line is out.
 */
#include "collector/log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

namespace netcheck {
namespace {

// JOURNAL_STREAM is "DEVICE:INODE" of the stream systemd connected to the journal; it counts only
// while standard error is still that stream (a child whose output was redirected inherits it).
bool stderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat info {};
  if (stream == nullptr || fstat(STDERR_FILENO, &info) != 0) {
    return false;
  }
  const char* const end = stream + std::strlen(stream);
  const char* const colon = std::find(stream, end, ':');
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (colon == end || std::from_chars(stream, colon, device).ptr != colon ||
      std::from_chars(colon + 1, end, inode).ptr != end) {
    return false;
  }
  return device == static_cast<unsigned long long>(info.st_dev) &&
         inode == static_cast<unsigned long long>(info.st_ino);
}

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const auto written = ::write(fd, text.data() + done, text.size() - done);
    // A short write carries on from where it stopped; an error or a zero-byte write drops the rest
    // of the line.
    if (written <= 0) {
      return;  // nowhere left to report it
    }
    done += static_cast<std::size_t>(written);
  }
}

}  // namespace

void logLine(LogPriority priority, std::string_view message) {
  // Worked out on the first call and kept for the life of the process, so a later change to
  // JOURNAL_STREAM or to standard error is not noticed.
  static const bool journal = stderrIsJournal();
  std::string line;
  line.reserve(message.size() + 24);
  int fd = STDERR_FILENO;
  if (journal) {
    line += '<';
    // Every priority is a single digit (3, 4 or 6), so '0' plus the value gives, for a warning,
    // '4' and the prefix "<4>".
    line += static_cast<char>('0' + static_cast<int>(priority));
    line += '>';
  } else if (priority == LogPriority::kInfo) {
    fd = STDOUT_FILENO;
  } else {
    line += "netcheck-collector: ";
  }
  // Trimmed before control bytes are replaced, so "free disk below 1 GiB\n" does not end with a
  // space.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.remove_suffix(1);
  }
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    line += byte < 0x20 || byte == 0x7f ? ' ' : c;
  }
  line += '\n';
  writeAll(fd, line);
}

}  // namespace netcheck
