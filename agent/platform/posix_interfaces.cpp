// The interfaces of macOS and Linux (getifaddrs).
//
// The two systems order the list differently. Linux gives one link-layer entry per interface first,
// in index order (an interface without a link-layer address, such as a tun device, still gets an
// entry there, without an address), then every IPv4 address of every interface, then every IPv6
// address. macOS gives each interface's link-layer entry followed by that interface's addresses.
// Taking the interface order from the first appearance of each name and attaching the addresses in
// list order gives the system's order of interfaces and of addresses on both.
#include "agent/platform/posix_interfaces.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace netcheck {
namespace {

// The family of an address that may sit at any alignment (a byte on macOS, after sa_len; two
// bytes on Linux).
sa_family_t familyOf(const sockaddr* address) {
  sa_family_t family{};
  std::memcpy(&family, reinterpret_cast<const char*>(address) + offsetof(sockaddr, sa_family),
              sizeof family);
  return family;
}

struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

SystemInterface& interfaceNamed(std::vector<SystemInterface>& interfaces, std::string_view name,
                                unsigned flags) {
  for (SystemInterface& known : interfaces) {
    if (known.name == name) {
      return known;
    }
  }
  SystemInterface& added = interfaces.emplace_back();
  added.name = std::string(name);
  added.up = (flags & IFF_UP) != 0;
  added.loopback = (flags & IFF_LOOPBACK) != 0;
  return added;
}

}  // namespace

std::vector<SystemInterface> interfacesFromList(const ifaddrs* list) {
  std::vector<SystemInterface> interfaces;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) {
      continue;
    }
    SystemInterface& interface = interfaceNamed(interfaces, entry->ifa_name, entry->ifa_flags);
    if (entry->ifa_addr == nullptr) {
      continue;
    }
    // The address structures are copied out rather than cast in place: the list gives no promise
    // of their alignment. Only the family decides; macOS's sa_len is not needed, as an entry of
    // either IP family holds the whole fixed-size structure on both systems.
    const sa_family_t family = familyOf(entry->ifa_addr);
    if (family == AF_INET) {
      sockaddr_in address{};
      std::memcpy(&address, entry->ifa_addr, sizeof address);
      IPv4Bytes bytes{};
      std::memcpy(bytes.data(), &address.sin_addr, bytes.size());
      interface.addresses.emplace_back(bytes);
    } else if (family == AF_INET6) {
      sockaddr_in6 address{};
      std::memcpy(&address, entry->ifa_addr, sizeof address);
      IPv6Bytes bytes{};
      std::memcpy(bytes.data(), &address.sin6_addr, bytes.size());
      interface.addresses.emplace_back(bytes);
    }
    // Link-layer entries (AF_PACKET on Linux, AF_LINK on macOS, whose sockaddr_dl varies in
    // length) carry no IP address and are never read.
  }
  return interfaces;
}

std::optional<std::vector<SystemInterface>> listSystemInterfaces() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) {
    return std::nullopt;
  }
  const std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
  return interfacesFromList(list.get());
}

}  // namespace netcheck
