#pragma once

// What the Windows files of this folder share: the system headers in the order they need, Winsock
// started once, and UTF-16 text converted to and from UTF-8.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <string>
#include <string_view>

namespace netcheck {

// Starts Winsock 2.2 for the process on the first call; false when it cannot.
bool winsockReady();

// UTF-16 text as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8FromWide(std::wstring_view text);

// UTF-8 bytes as UTF-16; invalid bytes become U+FFFD.
std::wstring wideFromUtf8(std::string_view text);

}  // namespace netcheck
