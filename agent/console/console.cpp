/*
 * Test input served from a string in pieces no larger than maxRead.
 */
#include "agent/console/console.h"

#include <algorithm>

namespace netcheck {

std::size_t StringInput::read(char* buffer, std::size_t size) {
  ++reads_;
  // Once the string is used up, n is 0, which callers take as end of input.
  const std::size_t n = std::min({size, maxRead_, bytes_.size() - offset_});
  bytes_.copy(buffer, n, offset_);
  offset_ += n;
  return n;
}

}  // namespace netcheck
