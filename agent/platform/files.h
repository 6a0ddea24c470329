#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace netcheck {

// The whole content of the regular file at path; nothing when it cannot be opened or read, is no
// regular file, or holds more than maxSize bytes. A FIFO put in the file's place does not stall
// the call.
std::optional<std::string> readWholeFile(const char* path, std::size_t maxSize);

}  // namespace netcheck
