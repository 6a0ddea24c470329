#include "agent/platform/child_process.h"

#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/platform/file_descriptor.h"

extern char** environ;  // not declared by the headers on every system

namespace netcheck {
namespace {

using Clock = std::chrono::steady_clock;

// A pipe whose two ends no child inherits by accident; the child gets the write end only as its
// standard output, through dup2, which clears close-on-exec on the copy.
bool openPipe(FileDescriptor& readEnd, FileDescriptor& writeEnd) {
  int fds[2];
#ifdef __linux__
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
#else
  // macOS has no pipe2; this program starts no other process while the flags are set.
  if (::pipe(fds) != 0) {
    return false;
  }
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

class SpawnFileActions {
 public:
  SpawnFileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  ~SpawnFileActions() {
    if (ok_) {
      ::posix_spawn_file_actions_destroy(&actions_);
    }
  }
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() {
    if (ok_) {
      ::posix_spawnattr_destroy(&attributes_);
    }
  }
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  bool ok_ = false;
};

// A started child. Unless it has been reaped, destruction kills its process group (which also
// ends any process it started and left holding the pipe) and reaps it, so no path leaves a
// zombie or a runaway child behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  enum class State { kRunning, kSucceeded, kFailed };

  // Reaps the child if it has ended. (waitpid rather than waitid: the latter has been unreliable
  // on macOS.)
  State tryReap() {
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (reaped == 0) {
      return State::kRunning;
    }
    pid_ = -1;  // reaped, or not ours to wait for any more
    return reaped > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? State::kSucceeded
                                                                       : State::kFailed;
  }

 private:
  pid_t pid_;
};

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> findProgram(std::string_view pathValue, std::string_view name) {
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = pathValue.find(':', start);
    const std::string_view directory = pathValue.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // An empty entry names the working directory.
    std::string candidate = directory.empty() ? std::string(".") : std::string(directory);
    candidate += '/';
    candidate += name;
    if (isExecutableFile(candidate)) {
      if (directory.empty() || directory.front() != '/') {
        return std::nullopt;
      }
      return candidate;
    }
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    start = colon + 1;
  }
}

std::optional<std::string> runCapturingOutput(const std::string& program,
                                              const std::vector<std::string>& arguments,
                                              const CaptureLimits& limits) {
  const Clock::time_point deadline = Clock::now() + limits.timeLimit;
  FileDescriptor readEnd;
  FileDescriptor writeEnd;
  if (!openPipe(readEnd, writeEnd)) {
    return std::nullopt;
  }
  SpawnFileActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) {
    return std::nullopt;
  }
  if (::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO) != 0 ||
      ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) !=
          0 ||
      ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0) !=
          0) {
    return std::nullopt;
  }
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors that this process inherited without close-on-exec stay out of the child too.
  if (::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1) != 0) {
    return std::nullopt;
  }
#endif
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
  flags = static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
#endif
  // The child gets default signal handling (the agent ignores SIGPIPE) and an empty signal mask,
  // and a process group of its own, so that a timeout can end it with whatever it started.
  sigset_t defaults;
  sigset_t mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  if (::posix_spawnattr_setflags(attributes.get(), flags) != 0 ||
      ::posix_spawnattr_setpgroup(attributes.get(), 0) != 0 ||
      ::posix_spawnattr_setsigdefault(attributes.get(), &defaults) != 0 ||
      ::posix_spawnattr_setsigmask(attributes.get(), &mask) != 0) {
    return std::nullopt;
  }

  std::vector<std::string> argumentCopies = arguments;
  std::vector<char*> argv;
  argv.reserve(argumentCopies.size() + 1);
  for (std::string& argument : argumentCopies) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ) !=
      0) {
    return std::nullopt;
  }
  Child child(pid);
  writeEnd.reset();  // the child holds the only write end now, so its exit ends the output

  std::string output;
  char buffer[16384];
  while (true) {
    pollfd readable{readEnd.get(), POLLIN, 0};
    const int ready = ::poll(&readable, 1, millisecondsUntil(deadline));
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    if (ready == 0) {
      return std::nullopt;  // time is up; the child is killed and reaped on the way out
    }
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    output.append(buffer, static_cast<std::size_t>(n));
    if (output.size() > limits.maxOutput) {
      return std::nullopt;
    }
  }

  // The output has ended; the child normally exits at once, but may have closed its standard
  // output early and gone on running, so the deadline still holds.
  while (true) {
    const Child::State state = child.tryReap();
    if (state == Child::State::kSucceeded) {
      return output;
    }
    if (state == Child::State::kFailed) {
      return std::nullopt;
    }
    if (Clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace netcheck
