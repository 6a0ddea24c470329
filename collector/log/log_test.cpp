/*
 * Tests both output formats of logLine by running it in forked children whose standard output and
 * error are redirected to files, then comparing those files. Each child sets or clears
 * JOURNAL_STREAM before its first log call, because the journal decision is fixed at that call.
 * The parent reads both files only after waitpid, when the child has finished writing.
 */
#include "collector/log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/common/temp_dir.h"

namespace netcheck {
namespace {

struct Output {
  std::string out;
  std::string err;
};

// Logs three lines in a child process (the log decides its format once per process) whose
// standard output and error are files; `journal` sets JOURNAL_STREAM to the error file's own
// device and inode, as systemd does, or to another file's.
Output logInChild(const std::string& dir, const char* journalStream) {
  const std::string outPath = dir + "/out";
  const std::string errPath = dir + "/err";
  const pid_t pid = fork();
  if (pid == 0) {
    if (std::freopen(outPath.c_str(), "w", stdout) == nullptr ||
        std::freopen(errPath.c_str(), "w", stderr) == nullptr) {
      // Status 3 marks a failed redirection, which fails the parent's check for 0.
      _exit(3);
    }
    struct stat info {};
    fstat(STDERR_FILENO, &info);
    // Built in the same DEVICE:INODE form that the log parses, from the newly opened error file,
    // so "own" makes the child look connected to the journal.
    const std::string own = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    if (journalStream != nullptr) {
      setenv("JOURNAL_STREAM", std::string(journalStream) == "own" ? own.c_str() : journalStream,
             1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
    logLine(LogPriority::kInfo, "listening on https://[::]:443");
    logLine(LogPriority::kWarning, "free disk below 1 GiB\n");
    // The \n, \r and escape byte are not at the end (the message ends in 'm'), so none is trimmed.
    // Each becomes a space, which gives "line break  [31m".
    logLine(LogPriority::kError, "report from 192.0.2.1 not stored: line\nbreak\r\x1b[31m");
    // _exit leaves without running the child's copy of the parent's exit handling; logLine has
    // already used write(), so its lines are in the files.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto read = [](const std::string& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
  };
  return {read(outPath), read(errPath)};
}

TEST(CollectorLog, UnderSystemdEveryLineGoesToTheJournalWithItsPriority) {
  testing::TempDir dir;
  const auto output = logInChild(dir.path(), "own");
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err,
            "<6>listening on https://[::]:443\n"
            "<4>free disk below 1 GiB\n"
            "<3>report from 192.0.2.1 not stored: line break  [31m\n");
}

TEST(CollectorLog, ElsewhereInformationOnStandardOutputAndProblemsOnStandardError) {
  // nullptr leaves the variable unset, "1:2" parses but names another file, and "garbage" has no
  // colon. All three must take the path for output that is not the journal.
  const char* const notOurs[] = {nullptr, "1:2", "garbage"};
  for (const char* stream : notOurs) {
    testing::TempDir dir;
    const auto output = logInChild(dir.path(), stream);
    EXPECT_EQ(output.out, "listening on https://[::]:443\n");
    EXPECT_EQ(output.err,
              "netcheck-collector: free disk below 1 GiB\n"
              "netcheck-collector: report from 192.0.2.1 not stored: line break  [31m\n");
  }
}

}  // namespace
}  // namespace netcheck
