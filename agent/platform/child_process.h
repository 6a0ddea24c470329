#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

// The program called name in the directories of pathValue (a PATH value, split at ":" with empty
// entries kept), searched in order: the first entry whose dir/name is a regular file that may be
// executed. Nothing when there is none, or when that first match lies in an empty or relative
// entry: a program is never taken from the working directory.
std::optional<std::string> findProgram(std::string_view pathValue, std::string_view name);

struct CaptureLimits {
  // How long the program may run in all; past it, the program and its process group are killed.
  std::chrono::milliseconds timeLimit;
  // Output beyond this many bytes counts as a failure.
  std::size_t maxOutput;
};

// Runs program (a path) with arguments (argument 0 included), no shell, in the environment and
// working directory of this process, standard input from /dev/null, standard error dropped, in a
// process group of its own. Returns its standard output when it exits with status 0 within the
// limits; nothing when it cannot be started, fails, is killed, or its output cannot be read. The
// child has been reaped and every descriptor opened here closed when this returns.
std::optional<std::string> runCapturingOutput(const std::string& program,
                                              const std::vector<std::string>& arguments,
                                              const CaptureLimits& limits);

}  // namespace netcheck
