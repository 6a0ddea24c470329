#include "agent/netsurvey/resolv_conf.h"

#include <cerrno>
#include <cstddef>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/netsurvey/file_descriptor.h"
#include "common/netaddr/netaddr.h"
#include "common/text/utf8.h"

namespace netcheck {
namespace {

constexpr std::string_view kKeyword = "nameserver ";

// A resolv.conf is a few hundred bytes; anything this large is not one (a device, a runaway
// generator) and is treated like a file that cannot be read rather than read without end.
constexpr std::size_t kMaxFileSize = std::size_t{4} << 20;

std::optional<std::string> readWholeFile(const char* path) {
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
    if (content.size() > kMaxFileSize) {
      return std::nullopt;
    }
  }
}

bool isAddressLiteral(std::string_view text) {
  return parseIPv4(text).has_value() || parseIPv6(text).has_value();
}

}  // namespace

std::vector<std::string> parseResolvConf(std::string_view text) {
  std::vector<std::string> servers;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = trimUnicodeWhiteSpace(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (line.starts_with(kKeyword)) {
      const std::string_view server = trimUnicodeWhiteSpace(line.substr(kKeyword.size()));
      if (isAddressLiteral(server)) {
        servers.emplace_back(server);
      }
    }
    if (end == std::string_view::npos) {
      return servers;
    }
    start = end + 1;
  }
}

std::vector<std::string> readNameservers(const char* path) {
  const std::optional<std::string> content = readWholeFile(path);
  if (!content) {
    return {};
  }
  return parseResolvConf(*content);
}

}  // namespace netcheck
