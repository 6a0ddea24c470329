// A Winsock helper that MinGW-w64's ws2tcpip.h declares and defines only as an inline function,
// and that the import library of the Zig toolchain leaves out: c-ares 1.18 calls it (when it sorts
// the addresses of a name) where the compiler keeps the call, so the program defines it once here.
#include <winsock2.h>
#include <ws2tcpip.h>

#undef IN6_IS_ADDR_V4COMPAT
int IN6_IS_ADDR_V4COMPAT(const struct in6_addr* a) {
  for (int i = 0; i < 6; ++i) {
    if (a->s6_words[i] != 0) {
      return 0;
    }
  }
  // ::0 and ::1 are the unspecified and loopback addresses, not IPv4-compatible ones.
  return a->s6_words[6] != 0 || a->s6_bytes[14] != 0 || a->s6_bytes[15] > 1;
}
