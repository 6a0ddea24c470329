/*
 * Finds the nghttpd program and runs it as a child process for as long as an Http2TestServer
 * lives. The constructor picks a port, starts nghttpd with its standard streams on /dev/null, and
 * polls the port until it accepts connections. If nghttpd is not listening in time, it is stopped
 * and the constructor tries again with a new port, up to three attempts in all. The destructor
 * sends SIGTERM and reaps the child.
 */
#include "testing/tls/http2_test_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "testing/tls/tcp_peers.h"

extern char** environ;

namespace netcheck::testing {

// Checks four fixed directories first, then each PATH entry in order, and returns the first
// executable nghttpd it finds.
std::string Http2TestServer::binary() {
  std::vector<std::string> dirs = {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"};
  if (const char* path = std::getenv("PATH")) {
    std::string list = path;
    // Splits PATH on ':'. On the last entry, find returns npos and substr takes the rest, e.g.
    // "/a::/b" yields "/a", "" and "/b".
    for (std::size_t start = 0; start <= list.size();) {
      const auto end = list.find(':', start);
      dirs.push_back(list.substr(start, end - start));
      if (end == std::string::npos) {
        break;
      }
      start = end + 1;
    }
  }
  for (const auto& dir : dirs) {
    const std::string candidate = dir + "/nghttpd";
    // Empty PATH entries are skipped instead of being read as the current directory.
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

Http2TestServer::Http2TestServer(const TestPki& pki, const std::filesystem::path& docroot) {
  const std::string program = binary();
  if (program.empty()) {
    throw std::runtime_error("nghttpd is not installed");
  }
  // nghttpd takes its port as an argument and cannot report a kernel-chosen one; a few attempts
  // cover the rare case of another process taking the port in between.
  for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
    port_ = pickFreePort();
    std::vector<std::string> args = {
        program,         "--address=127.0.0.1", "--htdocs=" + docroot.string(),
        "--echo-upload", std::to_string(port_), pki.keyFile(),
        pki.certFile()};
    std::vector<char*> argv;
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so program must already be the full path that binary()
    // returned.
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      throw std::runtime_error("cannot start nghttpd");
    }
    // A child that is not listening within 5 s is terminated and reaped. pid_ stays -1, so the
    // loop tries again with a fresh port.
    if (waitForListener(port_, 5000)) {
      pid_ = pid;
    } else {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  if (pid_ < 0) {
    throw std::runtime_error("nghttpd did not start listening");
  }
}

Http2TestServer::~Http2TestServer() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace netcheck::testing
