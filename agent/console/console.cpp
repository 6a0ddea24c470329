#include "agent/console/console.h"

#include <unistd.h>
#include <cerrno>

namespace netcheck {

void FdOutput::write(std::string_view text) {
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

Output& standardOutput() {
  static FdOutput out(STDOUT_FILENO);
  return out;
}

}  // namespace netcheck
