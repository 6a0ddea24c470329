#pragma once

// What the systems' c-ares socket files (posix_dns_sockets.cpp, windows_dns_sockets.cpp) share:
// the wait loop of a channel over the system's poll(), and the reading of an IPv6 zone. Included
// by those files only, after their system headers.

#include <ares.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace netcheck {

// The poll() flags of a system: asked for reading and writing, and read back as ready to read
// (an error or a hang-up included, so that c-ares sees it on its next read).
struct PollFlags {
  short read;
  short write;
  short readReady;
};

// Runs the channel until done() holds (see runChannel in dns_sockets.h). poll(fds, count,
// timeoutMs) is the system's poll over PollFd entries (fd, events, revents): it returns the number
// of ready entries, 0 when the time ran out, or a negative number when it failed.
template <typename PollFd, typename Poll>
void runChannelLoop(ares_channel channel, const std::function<bool()>& done, Poll poll,
                    PollFlags flags) {
  using Events = decltype(PollFd{}.events);
  while (!done()) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    PollFd fds[ARES_GETSOCK_MAXNUM];
    unsigned count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const bool readable = ARES_GETSOCK_READABLE(bits, i);
      const bool writable = ARES_GETSOCK_WRITABLE(bits, i);
      if (!readable && !writable) {
        continue;
      }
      fds[count].fd = sockets[i];
      fds[count].events =
          static_cast<Events>((readable ? flags.read : 0) | (writable ? flags.write : 0));
      fds[count].revents = 0;
      ++count;
    }
    timeval wait{};
    const timeval* next = ares_timeout(channel, nullptr, &wait);
    if (count == 0 && next == nullptr) {
      ares_cancel(channel);  // nothing left to wait for: cannot happen with queries pending
      break;
    }
    const int timeoutMs =
        next == nullptr ? -1 : static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
    const int ready = poll(fds, count, timeoutMs);
    if (ready < 0) {
      ares_cancel(channel);
      break;
    }
    if (ready == 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (unsigned i = 0; i < count; ++i) {
      const bool readable = (fds[i].revents & flags.readReady) != 0;
      const bool writable = (fds[i].revents & flags.write) != 0;
      if (readable || writable) {
        ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD,
                        writable ? fds[i].fd : ARES_SOCKET_BAD);
      }
    }
  }
}

// The interface index of an IPv6 zone: byName (the system's index of the interface so named, 0
// when none), or else the zone read as a decimal index other than 0.
inline std::optional<unsigned> zoneIndexOf(const std::string& zone, unsigned byName) {
  if (byName != 0) {
    return byName;
  }
  char* end = nullptr;
  const unsigned long value = std::strtoul(zone.c_str(), &end, 10);
  if (!zone.empty() && *end == '\0' && zone[0] >= '0' && zone[0] <= '9' && value != 0 &&
      value <= 0xffffffffUL) {
    return static_cast<unsigned>(value);
  }
  return std::nullopt;
}

}  // namespace netcheck
