/*
 * Console functions over plain descriptors: standard output and input are an FdOutput on
 * descriptor 1 and an FdInput on descriptor 0, each a function-local static made on first call.
 * prepareConsole ignores SIGPIPE, so a write to a console that went away fails with EPIPE, which
 * FdOutput drops, rather than ending the process.
 */
#include <cerrno>
#include <csignal>

#include <unistd.h>

#include "agent/platform/console.h"
#include "agent/platform/posix_console.h"

namespace netcheck {

void FdOutput::write(std::string_view text) {
  // A write may take only part of the text: with 10 bytes and 4 written, remove_prefix leaves 6
  // for the next pass.
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // EPIPE, EBADF, ...: the console is gone; the run goes on without it
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t FdInput::read(char* buffer, std::size_t size) {
  while (true) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A read error returns 0, the same as end of input, so a caller stops reading.
    return n < 0 ? 0 : static_cast<std::size_t>(n);
  }
}

void prepareConsole() {
  std::signal(SIGPIPE, SIG_IGN);
}

Output& standardOutput() {
  static FdOutput out(STDOUT_FILENO);
  return out;
}

Input& standardInput() {
  static FdInput in(STDIN_FILENO);
  return in;
}

ConsoleFacts consoleFacts() {
  return {};
}

}  // namespace netcheck
