#pragma once

#include <string>
#include <string_view>

namespace netcheck {

// Where the agent's console text goes. Every write goes out at once; a console that has gone away
// (closed, or a broken pipe) swallows the text so that the run still reaches its upload.
class Output {
 public:
  virtual ~Output() = default;
  virtual void write(std::string_view text) = 0;
};

// Writes straight to a file descriptor, handling partial writes and EINTR. Errors are dropped.
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  void write(std::string_view text) override;

 private:
  int fd_;
};

// Collects the text, for tests.
class StringOutput final : public Output {
 public:
  void write(std::string_view text) override { text_.append(text); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The process's standard output.
Output& standardOutput();

}  // namespace netcheck
