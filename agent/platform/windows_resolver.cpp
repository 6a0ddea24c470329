/*
 * Resolves a name with GetAddrInfoW after converting it to UTF-16, and returns each IPv4 or IPv6
 * address as raw bytes in the order given, or a worded cause. Winsock must be started first; if it
 * cannot start, the lookup fails with the not-initialised message. causeOf turns host-not-found
 * codes into one phrase and every other code into the system's English message.
 */
#include <memory>

#include "agent/platform/resolver.h"
#include "agent/platform/windows_system.h"

namespace netcheck {
namespace {

struct AddrinfoDeleter {
  void operator()(ADDRINFOW* list) const { FreeAddrInfoW(list); }
};

std::string causeOf(int code) {
  switch (code) {
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
      return "no such host";
    default: {
      wchar_t* text = nullptr;
      // Asks for US English so that causes read the same whatever the system's language. Line
      // breaks are flattened, which is why trailing spaces are trimmed below.
      const DWORD length = FormatMessageW(
          FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
              FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
          nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
          reinterpret_cast<wchar_t*>(&text), 0, nullptr);
      // When no message exists, falls back to the number; for example, code 123 gives "error 123".
      std::string cause = length > 0 ? utf8FromWide(std::wstring_view(text, length))
                                     : "error " + std::to_string(code);
      LocalFree(text);
      while (!cause.empty() && cause.back() == ' ') {
        cause.pop_back();
      }
      return cause;
    }
  }
}

}  // namespace

SystemLookup lookUpWithSystemResolver(const std::string& domain) {
  SystemLookup lookup;
  if (!winsockReady()) {
    lookup.cause = causeOf(WSANOTINITIALISED);
    return lookup;
  }
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, so that each address comes once per answer and not once per protocol.
  hints.ai_socktype = SOCK_DGRAM;
  ADDRINFOW* raw = nullptr;
  const int code = GetAddrInfoW(wideFromUtf8(domain).c_str(), nullptr, &hints, &raw);
  // Owned from here on, so FreeAddrInfoW runs on every return.
  const std::unique_ptr<ADDRINFOW, AddrinfoDeleter> list(raw);
  if (code != 0) {
    lookup.cause = causeOf(code);
    return lookup;
  }
  lookup.ok = true;
  for (const ADDRINFOW* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    // The length check keeps the cast from reading past a shorter sockaddr; entries of any other
    // family are skipped.
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      lookup.addresses.emplace_back(reinterpret_cast<const char*>(&sin->sin_addr), 4);
    } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      lookup.addresses.emplace_back(reinterpret_cast<const char*>(&sin6->sin6_addr), 16);
    }
  }
  return lookup;
}

}  // namespace netcheck
