/*
 * Tests interfacesFromList on hand-built lists in the two orders the systems use: each interface's
 * link entry followed by its addresses, and all link entries first. FakeList keeps entries, names
 * and address bytes in deques, so pointers into them stay valid as entries are added. The checks
 * cover interface order by first appearance, address order, flags from an interface's first entry,
 * skipping non-IP families, entries without an address and a null list.
 */
#include "agent/platform/posix_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <deque>

#include <gtest/gtest.h>

namespace netcheck {
namespace {

// macOS's AF_LINK; Linux has no such family, and the walk must skip it like any non-IP entry.
constexpr sa_family_t kMacLinkFamily = 18;
// IFF_RUNNING comes along as on a real list; only IFF_UP sets up.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

// Builds a getifaddrs-shaped list by hand. Every sockaddr sits at an odd offset in a byte buffer,
// as nothing in the list promises alignment.
class FakeList {
 public:
  FakeList& link(const char* name, unsigned flags) {
    // A bare sockaddr is enough, as the walk reads only the family of a non-IP entry.
    sockaddr link{};
    link.sa_family = kMacLinkFamily;
    return add(name, flags, &link, sizeof link);
  }
  FakeList& inet(const char* name, unsigned flags, const char* text) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, text, &address.sin_addr), 1) << text;
    return add(name, flags, &address, sizeof address);
  }
  FakeList& inet6(const char* name, unsigned flags, const char* text) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, text, &address.sin6_addr), 1) << text;
    return add(name, flags, &address, sizeof address);
  }
  FakeList& noAddress(const char* name, unsigned flags) { return add(name, flags, nullptr, 0); }

  // Entries are chained only here, so each call returns one chain over every entry added so far;
  // an empty list gives null.
  const ifaddrs* get() {
    for (std::size_t i = 0; i + 1 < entries_.size(); ++i) {
      entries_[i].ifa_next = &entries_[i + 1];
    }
    return entries_.empty() ? nullptr : &entries_.front();
  }

 private:
  FakeList& add(const char* name, unsigned flags, const void* address, std::size_t length) {
    ifaddrs& entry = entries_.emplace_back();
    // A deque never moves its existing strings when it grows, so the name pointers of earlier
    // entries stay valid, even for short strings kept inside the string object.
    entry.ifa_name = names_.emplace_back(name).data();
    entry.ifa_flags = flags;
    if (address != nullptr) {
      // One byte longer with the address at offset 1, so the sockaddr is misaligned and the code
      // under test must copy it out rather than cast it.
      std::vector<char>& bytes = buffers_.emplace_back(length + 1);
      std::memcpy(bytes.data() + 1, address, length);
      entry.ifa_addr = reinterpret_cast<sockaddr*>(bytes.data() + 1);
    }
    return *this;
  }

  std::deque<ifaddrs> entries_;
  std::deque<std::string> names_;
  std::deque<std::vector<char>> buffers_;
};

std::vector<std::string> texts(const SystemInterface& interface) {
  std::vector<std::string> out;
  for (const auto& address : interface.addresses) {
    // Each address is formatted by its family, so the results compare as text.
    out.push_back(std::holds_alternative<IPv4Bytes>(address)
                      ? formatIPv4(std::get<IPv4Bytes>(address))
                      : formatIPv6(std::get<IPv6Bytes>(address)));
  }
  return out;
}

using Strings = std::vector<std::string>;

TEST(InterfacesFromList, MacOrderLinkEntryFirstPerInterface) {
  // As a Mac lists them: each interface's AF_LINK entry, then that interface's addresses.
  FakeList list;
  list.link("lo0", kUp | IFF_LOOPBACK)
      .inet("lo0", kUp | IFF_LOOPBACK, "127.0.0.1")
      .inet6("lo0", kUp | IFF_LOOPBACK, "::1")
      .link("en0", kUp)
      .inet6("en0", kUp, "fe80:4::1c2b:3aff:fe4d:5e6f")  // scope embedded, as macOS does
      .inet("en0", kUp, "192.168.1.23")
      .inet("en0", kUp, "192.168.1.24")
      .link("en1", IFF_BROADCAST)
      .link("bridge100", kUp)
      .inet("bridge100", kUp, "192.168.2.1")
      .link("utun4", kUp | IFF_POINTOPOINT)
      .inet6("utun4", kUp | IFF_POINTOPOINT, "fe80:e::aa")
      .inet("utun4", kUp | IFF_POINTOPOINT, "10.8.0.2");
  const std::vector<SystemInterface> found = interfacesFromList(list.get());
  ASSERT_EQ(found.size(), 5u);
  struct Expected {
    const char* name;
    bool up;
    bool loopback;
    Strings addresses;
  } const expected[] = {
      {"lo0", true, true, {"127.0.0.1", "::1"}},
      {"en0", true, false, {"fe80:4::1c2b:3aff:fe4d:5e6f", "192.168.1.23", "192.168.1.24"}},
      {"en1", false, false, {}},
      {"bridge100", true, false, {"192.168.2.1"}},
      {"utun4", true, false, {"fe80:e::aa", "10.8.0.2"}},
  };
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].name, expected[i].name);
    EXPECT_EQ(found[i].up, expected[i].up) << found[i].name;
    EXPECT_EQ(found[i].loopback, expected[i].loopback) << found[i].name;
    EXPECT_EQ(texts(found[i]), expected[i].addresses) << found[i].name;
  }
}

TEST(InterfacesFromList, LinuxOrderAndEntriesWithoutAddress) {
  // As Linux lists them: all link entries (a tun device's without an address), then the IPv4
  // addresses, then the IPv6 ones. An interface keeps the flags of its first entry.
  FakeList list;
  list.link("lo", kUp | IFF_LOOPBACK)
      .link("eth0", kUp)
      .noAddress("tun0", kUp)
      .inet("lo", kUp | IFF_LOOPBACK, "127.0.0.1")
      .inet("tun0", kUp, "10.8.0.2")
      .inet("eth0", kUp, "10.77.0.2")
      .inet6("eth0", 0, "2001:db8::2")
      .inet6("lo", kUp | IFF_LOOPBACK, "::1");
  const std::vector<SystemInterface> found = interfacesFromList(list.get());
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].name, "lo");
  EXPECT_EQ(texts(found[0]), (Strings{"127.0.0.1", "::1"}));
  EXPECT_EQ(found[1].name, "eth0");
  EXPECT_TRUE(found[1].up);
  EXPECT_EQ(texts(found[1]), (Strings{"10.77.0.2", "2001:db8::2"}));
  EXPECT_EQ(found[2].name, "tun0");
  EXPECT_EQ(texts(found[2]), (Strings{"10.8.0.2"}));
  // A null list gives no interfaces.
  EXPECT_TRUE(interfacesFromList(nullptr).empty());
}

}  // namespace
}  // namespace netcheck
