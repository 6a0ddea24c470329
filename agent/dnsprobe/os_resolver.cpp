#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "agent/dnsprobe/probe.h"

namespace netcheck {
namespace {

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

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
    case EAI_SYSTEM:
      return std::strerror(saved_errno);
    default:
      return gai_strerror(code);
  }
}

}  // namespace

std::string resolveDomain(const std::string& domain) {
  const std::string failure = "解析失败: lookup " + domain + ": ";
  if (domain.find('\0') != std::string::npos) {
    return failure + "no such host";
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, so that each address comes once per answer and not once per protocol.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* raw = nullptr;
  const int code = getaddrinfo(domain.c_str(), nullptr, &hints, &raw);
  const int saved_errno = errno;
  const std::unique_ptr<addrinfo, AddrinfoDeleter> list(raw);
  if (code != 0) {
    return failure + causeOf(code, saved_errno);
  }
  std::vector<std::string> addresses;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      addresses.emplace_back(reinterpret_cast<const char*>(&sin->sin_addr), 4);
    } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      addresses.emplace_back(reinterpret_cast<const char*>(&sin6->sin6_addr), 16);
    }
  }
  return buildProbeAnswer(addresses);
}

}  // namespace netcheck
