// Test support: a network namespace of the test's own, removed on every path, and a count of
// the process's open descriptors for leak checks.
#pragma once

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

namespace netcheck::testing {

// How many descriptors the process has open now (-1 when /proc is not there).
inline int openDescriptorCount() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    return -1;
  }
  while (::readdir(dir) != nullptr) {
    ++count;
  }
  ::closedir(dir);
  return count;
}

class TestNamespace {
 public:
  TestNamespace() {
    static std::atomic<int> counter{0};
    name_ = "ncsurvey-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    created_ = std::system(("ip netns add " + name_).c_str()) == 0;
  }
  TestNamespace(const TestNamespace&) = delete;
  TestNamespace& operator=(const TestNamespace&) = delete;
  ~TestNamespace() {
    if (created_) {
      std::system(("ip netns del " + name_).c_str());
    }
  }

  bool created() const { return created_; }

  // Runs "ip -n <namespace> <arguments>"; true when it succeeded.
  bool ip(const std::string& arguments) const {
    return std::system(("ip -n " + name_ + " " + arguments).c_str()) == 0;
  }

  // Runs body on a thread that has joined the namespace, so that this thread never leaves its
  // own; false (and body not run) when the thread cannot join it.
  bool run(const std::function<void()>& body) const {
    bool joined = false;
    std::thread worker([&] {
      const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        return;
      }
      joined = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (joined) {
        body();
      }
    });
    worker.join();
    return joined;
  }

 private:
  std::string name_;
  bool created_ = false;
};

}  // namespace netcheck::testing
