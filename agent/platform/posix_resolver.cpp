/*
 * Resolves a name through getaddrinfo and turns the answer into raw address bytes or a worded
 * cause. lookUpWithSystemResolver asks for any address family with a single socket type and keeps
 * the result list in a unique_ptr, so the list is freed on every return. It copies each IPv4 or
 * IPv6 address in the order given. On failure, causeOf turns the getaddrinfo code, together with
 * the errno saved right after the call, into text.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "agent/platform/resolver.h"

namespace netcheck {
namespace {

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// Folds every code for a missing name into one phrase; EAI_NODATA is listed only where it differs
// from EAI_NONAME, because a duplicate case label would not compile.
std::string causeOf(int code, int saved_errno) {
  switch (code) {
    case EAI_NONAME:
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
    case EAI_NODATA:
#endif
#if defined(EAI_ADDRFAMILY)
    case EAI_ADDRFAMILY:
#endif
      return "no such host";
    // EAI_SYSTEM puts the real cause in errno, which is why the caller saves errno before doing
    // anything else.
    case EAI_SYSTEM:
      return std::strerror(saved_errno);
    default:
      return gai_strerror(code);
  }
}

}  // namespace

SystemLookup lookUpWithSystemResolver(const std::string& domain) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, so that each address comes once per answer and not once per protocol.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* raw = nullptr;
  const int code = getaddrinfo(domain.c_str(), nullptr, &hints, &raw);
  // Saved at once, before later calls can overwrite errno, so that causeOf can still read it for
  // EAI_SYSTEM.
  const int saved_errno = errno;
  // Owns the list even when code is nonzero; unique_ptr skips the deleter while raw stays null.
  const std::unique_ptr<addrinfo, AddrinfoDeleter> list(raw);
  SystemLookup lookup;
  if (code != 0) {
    lookup.cause = causeOf(code, saved_errno);
    return lookup;
  }
  lookup.ok = true;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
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
