// A reader of TZif files (RFC 8536). The files come from the system's zone folder, but they are
// still read as untrusted bytes: every count is checked against what is left of the file before
// anything is indexed, and a file larger than any real zone is refused unread.
#include "collector/timezone/time_zone.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

namespace netcheck {
namespace {

// The largest zone files are about 4 KB; leave room for a long future, refuse anything huge.
constexpr std::size_t kMaxFileBytes = std::size_t{256} * 1024;
constexpr std::size_t kHeaderBytes = 44;

struct Header {
  char version = 0;
  std::uint32_t isUtCount = 0;
  std::uint32_t isStdCount = 0;
  std::uint32_t leapCount = 0;
  std::uint32_t timeCount = 0;
  std::uint32_t typeCount = 0;
  std::uint32_t charCount = 0;
};

std::uint32_t bigEndian32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

std::int64_t bigEndian64(std::string_view bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return static_cast<std::int64_t>(value);
}

// The header at the start of `bytes`. Its counts are checked against each other only when its
// block is to be read (`used`); the first block of a version 2 file is only skipped.
std::optional<Header> readHeader(std::string_view bytes, bool used, std::string& error) {
  if (bytes.size() < kHeaderBytes || bytes.substr(0, 4) != "TZif") {
    error = "not a TZif file";
    return std::nullopt;
  }
  Header h;
  h.version = bytes[4];
  if (h.version != '\0' && (h.version < '2' || h.version > '4')) {
    error = "unknown TZif version";
    return std::nullopt;
  }
  h.isUtCount = bigEndian32(bytes, 20);
  h.isStdCount = bigEndian32(bytes, 24);
  h.leapCount = bigEndian32(bytes, 28);
  h.timeCount = bigEndian32(bytes, 32);
  h.typeCount = bigEndian32(bytes, 36);
  h.charCount = bigEndian32(bytes, 40);
  if (used &&
      (h.typeCount == 0 || h.charCount == 0 || (h.isUtCount != 0 && h.isUtCount != h.typeCount) ||
       (h.isStdCount != 0 && h.isStdCount != h.typeCount))) {
    error = "inconsistent TZif header";
    return std::nullopt;
  }
  return h;
}

// Bytes of the data block after a header; 64-bit arithmetic, so that no count can wrap it.
std::uint64_t blockBytes(const Header& h, std::uint64_t timeSize) {
  return std::uint64_t{h.timeCount} * timeSize + h.timeCount + std::uint64_t{h.typeCount} * 6 +
         h.charCount + std::uint64_t{h.leapCount} * (timeSize + 4) + h.isStdCount + h.isUtCount;
}

}  // namespace

bool isSafeZoneName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/' || name.back() == '/') {
    return false;
  }
  for (char c : name) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-' || c == '/';
    if (!allowed) {
      return false;
    }
  }
  // No part may be empty or a dot name; with '.' refused above only ".." in a part could remain.
  return name.find("//") == std::string_view::npos && name.find("..") == std::string_view::npos;
}

TimeZone TimeZone::fixed(std::string name, std::int32_t offsetSeconds) {
  TimeZone zone;
  zone.name_ = std::move(name);
  zone.initialOffset_ = offsetSeconds;
  return zone;
}

std::optional<TimeZone> TimeZone::fromTzif(std::string name, std::string_view bytes,
                                           std::string& error) {
  auto header = readHeader(bytes, /*used=*/bytes.size() > 4 && bytes[4] == '\0', error);
  if (!header) {
    return std::nullopt;
  }
  std::size_t at = kHeaderBytes;
  std::uint64_t timeSize = 4;
  if (header->version != '\0') {
    // Skip the 32-bit block to the second header, whose block has 64-bit times.
    const std::uint64_t skip = blockBytes(*header, 4);
    if (skip > bytes.size() - at) {
      error = "truncated TZif file";
      return std::nullopt;
    }
    at += static_cast<std::size_t>(skip);
    header = readHeader(bytes.substr(at), /*used=*/true, error);
    if (!header) {
      return std::nullopt;
    }
    at += kHeaderBytes;
    timeSize = 8;
  }
  const Header& h = *header;
  if (blockBytes(h, timeSize) > bytes.size() - at) {
    error = "truncated TZif file";
    return std::nullopt;
  }
  const std::size_t times = at;
  const std::size_t typeIndices = times + h.timeCount * timeSize;
  const std::size_t types = typeIndices + h.timeCount;
  std::vector<std::int32_t> offsets(h.typeCount);
  for (std::size_t i = 0; i < h.typeCount; ++i) {
    offsets[i] = static_cast<std::int32_t>(bigEndian32(bytes, types + i * 6));
    // RFC 8536: -2^31 is not a valid offset; real ones are within a day.
    if (offsets[i] <= -90000 || offsets[i] >= 90000) {
      error = "TZif offset out of range";
      return std::nullopt;
    }
  }
  TimeZone zone;
  zone.name_ = std::move(name);
  zone.initialOffset_ = offsets[0];
  zone.transitions_.reserve(h.timeCount);
  for (std::size_t i = 0; i < h.timeCount; ++i) {
    const std::int64_t when = timeSize == 8
                                  ? bigEndian64(bytes, times + i * 8)
                                  : static_cast<std::int32_t>(bigEndian32(bytes, times + i * 4));
    const auto type = static_cast<unsigned char>(bytes[typeIndices + i]);
    if (type >= h.typeCount || (i > 0 && when <= zone.transitions_.back().at)) {
      error = "TZif transitions out of order or of an unknown type";
      return std::nullopt;
    }
    zone.transitions_.push_back({when, offsets[type]});
  }
  at += static_cast<std::size_t>(blockBytes(h, timeSize));
  // The footer of version 2 and later: "\nTZ string\n". An empty or unknown string leaves the
  // last transition's offset in force.
  if (timeSize == 8) {
    const std::string_view rest = bytes.substr(at);
    const auto end = rest.size() >= 2 && rest[0] == '\n' ? rest.find('\n', 1) : rest.npos;
    if (end == rest.npos) {
      error = "TZif footer missing";
      return std::nullopt;
    }
    zone.footer_ = parsePosixTzRule(rest.substr(1, end - 1));
  }
  return zone;
}

std::optional<TimeZone> TimeZone::load(const std::string& folder, std::string_view name,
                                       std::string& error) {
  if (!isSafeZoneName(name)) {
    // Built in a fresh string: GCC 12's -Wrestrict misfires on a short literal copied into the
    // caller's string once this is inlined.
    std::string message(1, '"');
    message.append(name).append("\" is not a time zone name such as Asia/Shanghai");
    error = std::move(message);
    return std::nullopt;
  }
  const std::string path = folder + "/" + std::string(name);
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = path + ": no such time zone";
    return std::nullopt;
  }
  std::string bytes;
  bytes.resize(kMaxFileBytes + 1);
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  if (bytes.size() > kMaxFileBytes) {
    error = path + ": too large for a TZif file";
    return std::nullopt;
  }
  auto zone = fromTzif(std::string(name), bytes, error);
  if (!zone) {
    error = path + ": " + error;
  }
  return zone;
}

std::int32_t TimeZone::offsetAt(std::int64_t utc) const {
  if (transitions_.empty() || utc < transitions_.front().at) {
    return transitions_.empty() && footer_ ? footer_->offsetAt(utc) : initialOffset_;
  }
  if (utc >= transitions_.back().at && footer_) {
    return footer_->offsetAt(utc);
  }
  const auto after = std::upper_bound(
      transitions_.begin(), transitions_.end(), utc,
      [](std::int64_t t, const Transition& transition) { return t < transition.at; });
  return std::prev(after)->offset;
}

}  // namespace netcheck
