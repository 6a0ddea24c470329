/*
 * Runs programs as child processes for tests. runProgram forks, sends the child's output to a log
 * file or /dev/null, execs with a PATH search and blocks for the exit code. ChildProcess keeps a
 * long-running child whose standard output comes through a pipe, read line by line against a
 * deadline; it can be signalled and waited for, and its destructor kills and reaps any child not
 * yet reaped. startCollector builds the collector's command line and learns its address from its
 * first output line.
 */
#include "testing/collector/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace netcheck::testing {
namespace {

// The pointers borrow argv's strings and the list ends with the null that exec needs.
std::vector<char*> cArgs(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) {
    out.push_back(const_cast<char*>(a.c_str()));
  }
  out.push_back(nullptr);
  return out;
}

}  // namespace

int runProgram(const std::vector<std::string>& argv, const std::string& logFile) {
  const pid_t pid = fork();
  if (pid < 0) {
    return -1;
  }
  if (pid == 0) {
    // Output is appended to the log, or dropped; stdin comes from /dev/null so nothing waits on
    // terminal input.
    const int fd = logFile.empty() ? open("/dev/null", O_WRONLY)
                                   : open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    const int in = open("/dev/null", O_RDONLY);
    if (in >= 0) {
      dup2(in, 0);
    }
    auto args = cArgs(argv);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent; 127 marks a failed
    // exec.
    _exit(127);
  }
  int status = 0;
  // Retries until the child is reaped, e.g. after a signal interrupts waitpid.
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A child ended by a signal gives -1, as a failed fork does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& extraEnv) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of the executed program, except the copy dup2 makes on fd 1, so
  // the parent sees end of file once the child's output closes.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 1);
    for (const auto& [name, value] : extraEnv) {
      setenv(name.c_str(), value.c_str(), 1);
    }
    auto args = cArgs(argv);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent drops its write end; otherwise read would never reach end of file.
  close(fds[1]);
  out_ = fds[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) {
    close(out_);
  }
}

// Text after the returned line stays in buffered_ for the next call; a last line without a newline
// is never returned.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) {
      return std::nullopt;
    }
    pollfd pfd{out_, POLLIN, 0};
    // Timeouts and interruptions loop back, and the deadline check above ends the wait.
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    char chunk[4096];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) {
      return std::nullopt;
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

void ChildProcess::signal(int number) {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, number);
  }
}

// Gives the raw waitpid status, checking every 10 ms; nothing on timeout or when the child is
// already reaped.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0 && !reaped_) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      return status;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

StartedCollector startCollector(std::vector<std::string> args,
                                const std::map<std::string, std::string>& env,
                                const std::string& binary) {
  std::shared_ptr<TempDir> passwordDir;
  // A postgres store gets an administrator password file unless one is given; its folder is
  // returned so it outlives the call.
  const auto db = std::find(args.begin(), args.end(), "--db");
  if (db != args.end() && db + 1 != args.end() && db[1].starts_with("postgres") &&
      std::find(args.begin(), args.end(), "--admin-password-file") == args.end()) {
    passwordDir = std::make_shared<TempDir>();
    args.insert(args.end(), {"--admin-password-file", passwordDir->path() + "/admin-password"});
  }
  args.insert(args.begin(), binary.empty() ? std::string(NETCHECK_COLLECTOR_BINARY) : binary);
  auto process = std::make_unique<ChildProcess>(args, env);
  const auto line = process->readLine(std::chrono::seconds(20));
  const std::string marker = "listening on ";
  std::string url;
  if (line && line->find(marker) != std::string::npos) {
    const auto start = line->find(marker) + marker.size();
    url = line->substr(start, line->find(' ', start) - start);
  }
  return {std::move(process), url, std::move(passwordDir)};
}

}  // namespace netcheck::testing
