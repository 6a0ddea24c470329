// The adapters of Windows (GetAdaptersAddresses): each with its friendly name ("以太网 2", "WLAN"),
// its state, its unicast addresses and its own DNS servers, all in the system's order.
#include <cstring>
#include <vector>

#include "agent/platform/network_interfaces.h"
#include "agent/platform/windows_system.h"
// clang-format off
#include <iphlpapi.h>
// clang-format on

namespace netcheck {
namespace {

// Tried as the first buffer, as Microsoft advises; the call names the size it needs when more.
constexpr ULONG kFirstBufferSize = 15 * 1024;
// A bounded number of tries, because the table can grow between one call's size answer and the
// next call.
constexpr int kAttempts = 4;

// Copies an IPv4 or IPv6 address out of a SOCKET_ADDRESS after checking its declared length. For
// IPv6 it also reports through zoned whether a scope id is set. A null pointer, a short length or
// any other family gives nothing.
std::optional<std::variant<IPv4Bytes, IPv6Bytes>> addressOf(const SOCKET_ADDRESS& address,
                                                            bool* zoned) {
  if (address.lpSockaddr == nullptr) {
    return std::nullopt;
  }
  if (address.lpSockaddr->sa_family == AF_INET &&
      address.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in))) {
    sockaddr_in sin{};
    std::memcpy(&sin, address.lpSockaddr, sizeof sin);
    IPv4Bytes bytes{};
    std::memcpy(bytes.data(), &sin.sin_addr, bytes.size());
    return bytes;
  }
  if (address.lpSockaddr->sa_family == AF_INET6 &&
      address.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in6))) {
    sockaddr_in6 sin6{};
    std::memcpy(&sin6, address.lpSockaddr, sizeof sin6);
    IPv6Bytes bytes{};
    std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
    if (zoned != nullptr) {
      *zoned = sin6.sin6_scope_id != 0;
    }
    return bytes;
  }
  return std::nullopt;
}

// Calls GetAdaptersAddresses with a growing buffer: on ERROR_BUFFER_OVERFLOW the call rewrites
// size with what it needs, and the loop tries again. Returns the raw buffer on success, an empty
// buffer when there are no adapters, and nothing on any other error or after four overflows.
std::optional<std::vector<unsigned char>> adapterTable() {
  // Anycast and multicast addresses are left out; the unicast and DNS server lists remain.
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST;
  ULONG size = kFirstBufferSize;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::vector<unsigned char> buffer(size);
    const ULONG status = GetAdaptersAddresses(
        AF_UNSPEC, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    if (status == NO_ERROR) {
      return buffer;
    }
    if (status == ERROR_NO_DATA) {
      // Empty rather than nothing: having no adapters is a valid answer, and listSystemAdapters
      // turns it into an empty list.
      return std::vector<unsigned char>();  // no adapters at all
    }
    if (status != ERROR_BUFFER_OVERFLOW) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

// Walks the adapter entries linked inside the table buffer, which must stay alive during the walk
// because every Next pointer points into it. Each entry gives its name, up state, index, IPv4
// metric, loopback flag, unicast addresses and DNS servers. Any address that addressOf cannot read
// is dropped.
std::optional<std::vector<SystemAdapter>> listSystemAdapters() {
  const std::optional<std::vector<unsigned char>> table = adapterTable();
  if (!table) {
    return std::nullopt;
  }
  std::vector<SystemAdapter> adapters;
  // An empty table starts the walk at null, so the result is an empty list.
  const auto* first =
      table->empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(table->data());
  for (const IP_ADAPTER_ADDRESSES* entry = first; entry != nullptr; entry = entry->Next) {
    SystemAdapter& adapter = adapters.emplace_back();
    adapter.networkInterface.name =
        entry->FriendlyName != nullptr ? utf8FromWide(entry->FriendlyName) : std::string();
    // Falls back to the AdapterName text when the friendly name is absent or converts to nothing.
    if (adapter.networkInterface.name.empty() && entry->AdapterName != nullptr) {
      adapter.networkInterface.name = entry->AdapterName;
    }
    adapter.networkInterface.up = entry->OperStatus == IfOperStatusUp;
    adapter.index = entry->IfIndex;
    adapter.ipv4Metric = entry->Ipv4Metric;
    adapter.networkInterface.loopback = entry->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = entry->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      if (const auto address = addressOf(unicast->Address, nullptr)) {
        adapter.networkInterface.addresses.push_back(*address);
      }
    }
    for (const IP_ADAPTER_DNS_SERVER_ADDRESS* server = entry->FirstDnsServerAddress;
         server != nullptr; server = server->Next) {
      bool zoned = false;
      // zoned tells whether the server's IPv6 address carried a scope id; an IPv4 server keeps the
      // initial false.
      if (const auto address = addressOf(server->Address, &zoned)) {
        adapter.dnsServers.push_back(DnsServerAddress{*address, zoned});
      }
    }
  }
  return adapters;
}

// The same adapters without their extras: each networkInterface is moved out, in the same order.
std::optional<std::vector<SystemInterface>> listSystemInterfaces() {
  std::optional<std::vector<SystemAdapter>> adapters = listSystemAdapters();
  if (!adapters) {
    return std::nullopt;
  }
  std::vector<SystemInterface> interfaces;
  for (SystemAdapter& adapter : *adapters) {
    interfaces.push_back(std::move(adapter.networkInterface));
  }
  return interfaces;
}

}  // namespace netcheck
