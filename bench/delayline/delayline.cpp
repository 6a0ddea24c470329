// A user-space delay line between two network namespaces: it attaches to one tun device in each
// namespace and copies every packet from one to the other after holding it for a fixed time, in
// both directions. It stands in for a long network path when the kernel has no delay qdisc.
//
//   delayline DELAY_MS CLIENT_NS CLIENT_TUN WORLD_NS WORLD_TUN
//
// The tun devices must exist already (ip tuntap add ... mode tun), so that their addresses and
// routes can be set before and after the delay line runs. It runs until SIGTERM or SIGINT.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stopping = 0;

void onSignal(int) {
  stopping = 1;
}

// Opens the named tun device inside the named network namespace; the process's own namespace is
// restored afterwards, and the descriptor keeps pointing at the device of the other namespace.
int openTun(const std::string& ns, const std::string& name) {
  const int self = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (self < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
    std::perror(("netns " + ns).c_str());
    std::exit(1);
  }
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(request.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (fd < 0 || ::ioctl(fd, TUNSETIFF, &request) != 0) {
    std::perror(("tun " + name).c_str());
    std::exit(1);
  }
  if (::setns(self, CLONE_NEWNET) != 0) {
    std::perror("setns back");
    std::exit(1);
  }
  ::close(self);
  ::close(target);
  return fd;
}

struct Held {
  Clock::time_point due;
  std::vector<char> packet;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s DELAY_MS CLIENT_NS CLIENT_TUN WORLD_NS WORLD_TUN\n", argv[0]);
    return 2;
  }
  const auto delay = std::chrono::milliseconds(std::atoi(argv[1]));
  const int fds[2] = {openTun(argv[2], argv[3]), openTun(argv[4], argv[5])};
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  std::printf("ready\n");
  std::fflush(stdout);

  std::deque<Held> queues[2];  // queues[i]: read from fds[i], to be written to fds[1 - i]
  std::vector<char> buffer(65536);
  while (!stopping) {
    int timeoutMs = -1;
    const auto now = Clock::now();
    for (const auto& q : queues) {
      if (!q.empty()) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(q.front().due - now).count();
        const int w = wait < 0 ? 0 : static_cast<int>(wait);
        timeoutMs = timeoutMs < 0 ? w : std::min(timeoutMs, w);
      }
    }
    pollfd polls[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (::poll(polls, 2, timeoutMs) < 0 && errno != EINTR) {
      std::perror("poll");
      return 1;
    }
    for (int i = 0; i < 2; ++i) {
      if ((polls[i].revents & POLLIN) == 0) {
        continue;
      }
      while (true) {
        const ssize_t n = ::read(fds[i], buffer.data(), buffer.size());
        if (n <= 0) {
          break;
        }
        queues[i].push_back(
            Held{Clock::now() + delay, std::vector<char>(buffer.begin(), buffer.begin() + n)});
      }
    }
    const auto later = Clock::now();
    for (int i = 0; i < 2; ++i) {
      while (!queues[i].empty() && queues[i].front().due <= later) {
        const auto& p = queues[i].front().packet;
        (void)::write(fds[1 - i], p.data(), p.size());  // a full device drops, as a link would
        queues[i].pop_front();
      }
    }
  }
  return 0;
}
