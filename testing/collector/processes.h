#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/common/temp_dir.h"

namespace netcheck::testing {

// Runs a program to its end with stdout and stderr appended to `logFile` (or dropped when empty);
// the exit status, or -1 when it could not run or ended by a signal.
int runProgram(const std::vector<std::string>& argv, const std::string& logFile = {});

// A child process with its standard output read through a pipe; killed with SIGKILL and reaped
// when the object goes, if still running.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& extraEnv = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line of its standard output, without the line feed; nothing at the end of the output
  // or after `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);

  void signal(int number);
  // Waits for the end; the raw wait status, or nothing after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
  bool reaped_ = false;
};

// Starts netcheck-collector with `args` and waits for its "listening on URL" line; the URL, or
// the empty text when it did not start. A PostgreSQL collector given no --admin-password-file
// gets one in a temporary folder of its own, since its first start needs a place for the
// password. `binary` runs another build of the collector (a benchmark's side-by-side run); empty:
// the one built with the tests.
struct StartedCollector {
  std::unique_ptr<ChildProcess> process;
  std::string url;
  std::shared_ptr<TempDir> passwordDir;
};
StartedCollector startCollector(std::vector<std::string> args,
                                const std::map<std::string, std::string>& env = {},
                                const std::string& binary = {});

}  // namespace netcheck::testing
