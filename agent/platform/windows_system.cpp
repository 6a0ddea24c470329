/*
 * Provides Winsock start-up and UTF-8/UTF-16 conversion for the Windows code. winsockReady starts
 * Winsock 2.2 on first use, and every later call returns that first result. Each converter first
 * measures the output, then converts into a buffer of exactly that size. Empty input, input longer
 * than INT_MAX units, or a failed measurement gives an empty string.
 */
#include "agent/platform/windows_system.h"

#include <climits>

namespace netcheck {

bool winsockReady() {
  // A function-local static is initialised once, even if first calls arrive at the same time, so
  // WSAStartup is never retried after a failure.
  static const bool ready = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

std::string utf8FromWide(std::wstring_view text) {
  if (text.empty() || text.size() > INT_MAX) {
    return {};
  }
  const int length = static_cast<int>(text.size());
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) {
    return {};
  }
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring wideFromUtf8(std::string_view text) {
  if (text.empty() || text.size() > INT_MAX) {
    return {};
  }
  const int length = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (size <= 0) {
    return {};
  }
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), size);
  return out;
}

}  // namespace netcheck
