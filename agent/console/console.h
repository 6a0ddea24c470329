#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace netcheck {

// Where the agent's console text goes. Every write goes out at once; a console that has gone away
// (closed, or a broken pipe) swallows the text so that the run still reaches its upload. The
// system's own consoles are in agent/platform/console.h.
class Output {
 public:
  virtual ~Output() = default;
  virtual void write(std::string_view text) = 0;
};

// Where the school's name is read from: bytes as they arrive, at most size at a time, into buffer.
// 0 means the end of input or a failure to read, which the run takes alike.
class Input {
 public:
  virtual ~Input() = default;
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
};

// Collects the text, for tests.
class StringOutput final : public Output {
 public:
  void write(std::string_view text) override { text_.append(text); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Gives the bytes, at most maxRead a call, then the end of input; for tests.
class StringInput final : public Input {
 public:
  explicit StringInput(std::string bytes,
                       std::size_t maxRead = std::numeric_limits<std::size_t>::max())
      : bytes_(std::move(bytes)), maxRead_(maxRead) {}
  std::size_t read(char* buffer, std::size_t size) override;
  // How many calls of read there were, the last one (the end) included.
  std::size_t reads() const { return reads_; }

 private:
  std::string bytes_;
  std::size_t maxRead_;
  std::size_t offset_ = 0;
  std::size_t reads_ = 0;
};

}  // namespace netcheck
