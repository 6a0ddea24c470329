#pragma once

#include "agent/console/console.h"

namespace netcheck {

// Writes straight to a file descriptor, handling partial writes and EINTR. Errors are dropped.
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  void write(std::string_view text) override;

 private:
  int fd_;
};

// Reads straight from a file descriptor, retrying after EINTR; a read error counts as the end.
class FdInput final : public Input {
 public:
  explicit FdInput(int fd) : fd_(fd) {}
  std::size_t read(char* buffer, std::size_t size) override;

 private:
  int fd_;
};

}  // namespace netcheck
