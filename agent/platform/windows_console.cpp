// The console of Windows. Text goes to a console window as UTF-16 (WriteConsoleW) and comes from
// it as UTF-16 (ReadConsoleW, so that a name typed with a Chinese input method arrives whole),
// whatever the console's code page (936 on Chinese Windows); redirected standard input and output
// carry the UTF-8 bytes unchanged, as on the other systems.
#include <string>

#include "agent/platform/console.h"
#include "agent/platform/windows_system.h"

namespace netcheck {
namespace {

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// How many bytes at the end of text begin a UTF-8 sequence that the text does not complete.
std::size_t incompleteTail(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xc0) == 0x80) {
      continue;  // a continuation byte: look further back for its lead
    }
    const std::size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

class StandardOutput final : public Output {
 public:
  void write(std::string_view text) override {
    const HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!isConsole(handle)) {
      writeBytes(handle, text);
      return;
    }
    // A piece may end inside a character (a reply body arrives in pieces): its start waits for
    // the rest.
    pending_.append(text);
    const std::size_t keep = incompleteTail(pending_);
    const std::wstring wide =
        wideFromUtf8(std::string_view(pending_).substr(0, pending_.size() - keep));
    pending_.erase(0, pending_.size() - keep);
    const wchar_t* data = wide.data();
    std::size_t left = wide.size();
    while (left > 0) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 8192));
      if (WriteConsoleW(handle, data, chunk, &written, nullptr) == 0 || written == 0) {
        return;  // the console is gone; the run goes on without it
      }
      data += written;
      left -= written;
    }
  }

 private:
  static void writeBytes(HANDLE handle, std::string_view text) {
    while (!text.empty()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1U << 20));
      if (WriteFile(handle, text.data(), chunk, &written, nullptr) == 0 || written == 0) {
        return;  // a closed pipe or no standard output: dropped
      }
      text.remove_prefix(written);
    }
  }

  std::string pending_;
};

class StandardInput final : public Input {
 public:
  std::size_t read(char* buffer, std::size_t size) override {
    const HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
    if (!isConsole(handle)) {
      DWORD got = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1U << 20));
      if (ReadFile(handle, buffer, chunk, &got, nullptr) == 0) {
        return 0;  // a broken pipe is the end of input
      }
      return got;
    }
    while (pending_.empty()) {
      wchar_t wide[1024];
      DWORD got = 0;
      if (ReadConsoleW(handle, wide, 1024, &got, nullptr) == 0 || got == 0) {
        return 0;
      }
      // A character outside the BMP may come as two reads: its high surrogate waits.
      std::wstring text = highSurrogate_ + std::wstring(wide, got);
      highSurrogate_.clear();
      if (text.back() >= 0xd800 && text.back() <= 0xdbff) {
        highSurrogate_ = text.back();
        text.pop_back();
      }
      // Ctrl+Z at the start of a line is the console's end of input.
      if (text.rfind(L"\x1a", 0) == 0) {
        return 0;
      }
      pending_ = utf8FromWide(text);
    }
    const std::size_t n = std::min(size, pending_.size());
    pending_.copy(buffer, n);
    pending_.erase(0, n);
    return n;
  }

 private:
  std::string pending_;
  std::wstring highSurrogate_;
};

}  // namespace

void prepareConsole() {
  // Nothing to set: the console's code page is never relied on.
}

Output& standardOutput() {
  static StandardOutput out;
  return out;
}

Input& standardInput() {
  static StandardInput in;
  return in;
}

ConsoleFacts consoleFacts() {
  DWORD processes[4];
  ConsoleFacts facts;
  facts.processesOnConsole = GetConsoleProcessList(processes, 4);
  facts.inputIsConsole = isConsole(GetStdHandle(STD_INPUT_HANDLE));
  return facts;
}

}  // namespace netcheck
