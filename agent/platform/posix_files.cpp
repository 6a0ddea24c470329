#include "agent/platform/files.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/platform/file_descriptor.h"

namespace netcheck {

std::optional<std::string> readWholeFile(const char* path, std::size_t maxSize) {
  // O_NONBLOCK keeps a FIFO put in the file's place from stalling the open; only a regular file
  // is read.
  const FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  std::string content;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    if (n == 0) {
      return content;
    }
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > maxSize) {
      return std::nullopt;
    }
  }
}

}  // namespace netcheck
