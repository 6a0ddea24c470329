/*
 * Drives captureRoutes and getRoutes against small shell scripts named netstat, each written into
 * a fresh temporary directory that then serves as a PATH entry. The tests check that output passes
 * through unchanged, how arguments reach the program, that only exit status 0 counts, how the
 * child's standard streams are set up, that the whole process group is killed at the time limit,
 * and how PATH is searched. The fixture also checks that each test leaves the descriptor count
 * unchanged and leaves no child process behind.
 */
#include "agent/netsurvey/routes.h"

#include "testing/netns/test_namespace.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace netcheck {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const std::string kFailure(kRoutesUnavailable);
// Far above what a stub script needs, so only the timing test, with its own short limit, ever
// reaches a time limit.
constexpr milliseconds kTestLimit{5000};

// True once the process is gone or a zombie (killed, waiting only for its new parent to reap it).
bool processEnded(pid_t pid) {
  // When the stat file cannot be opened, the process no longer exists, which counts as ended.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) {
    return true;
  }
  std::string content((std::istreambuf_iterator<char>(stat)), {});
  // The state field follows the last ')' and one space, because the command name in parentheses
  // may itself hold ')'. For "1234 (sleep) S" the ')' is at index 11, so substr(13, 1) is "S".
  const std::size_t paren = content.rfind(')');
  return paren == std::string::npos || content.substr(paren + 2, 1) == "Z";
}

// Each test gets its own directories for stub netstat scripts; every test must leave no child
// process and no open descriptor behind.
class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/netsurvey-routes-XXXXXX";
    // mkdtemp replaces the XXXXXX in pattern in place, so pattern then holds the created
    // directory's name.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    descriptors_ = testing::openDescriptorCount();
  }

  void TearDown() override {
    EXPECT_EQ(testing::openDescriptorCount(), descriptors_) << "descriptor leaked";
    errno = 0;
    // With WNOHANG, waitpid returns -1 with ECHILD only when no child exists at all. A running
    // child gives 0, and an unreaped child gives its pid. errno is zeroed first so that a stale
    // ECHILD cannot pass the check.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child process is left";
    EXPECT_EQ(errno, ECHILD);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Writes dir/netstat (under the test's root) as a shell script with the given body.
  std::string stub(const std::string& dir, const std::string& body, fs::perms mode = exec()) {
    // Returns the folder, not the file, because captureRoutes takes a PATH value and looks up
    // netstat inside it.
    const fs::path folder = root_ / dir;
    fs::create_directories(folder);
    const fs::path file = folder / "netstat";
    std::ofstream(file, std::ios::binary) << "#!/bin/sh\n" << body;
    fs::permissions(file, mode);
    return folder.string();
  }

  // Executable by owner and group and not by others; ProgramSearch passes owner_read instead to
  // make a file that may not be run.
  static fs::perms exec() {
    return fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
  }

  fs::path root_;
  int descriptors_ = 0;
};

TEST_F(Routes, OutputKeptByteForByte) {
  const std::string table =
      "Routing tables\n\nInternet:\nDestination        Gateway            Flags  Netif Expire\n"
      "default            192.168.1.1        UGScg    en0       \n\n\t \n\xff\xfe raw bytes\n";
  std::ofstream(root_ / "table", std::ios::binary) << table;
  const std::string dir = stub("bin", "cat '" + (root_ / "table").string() + "'\n");
  // The leading /nonexistent entry shows that a missing directory is skipped. The table holds
  // trailing spaces, blank lines, a tab and non-text bytes, all of which must come back unchanged.
  EXPECT_EQ(captureRoutes("/nonexistent:" + dir, kTestLimit), table);
}

TEST_F(Routes, ArgumentsWithoutAShell) {
  // Each argument is printed in brackets so that its boundaries show. "[-rn][-f][inet]" means
  // argument 0 is not among "$@" and no argument was split or joined.
  const std::string dir = stub("bin", "printf '[%s]' \"$@\"\n");
  EXPECT_EQ(captureRoutes(dir, kTestLimit), "[-rn][-f][inet]");
}

// A table printed before a nonzero exit or a kill is still discarded. A successful run's output is
// returned as is, even when it is empty or lacks a final line feed.
TEST_F(Routes, ExitStatusDecides) {
  struct Case {
    const char* label;
    const char* body;
    std::string expected;
  } cases[] = {
      {"table then status 1", "printf 'Destination Gateway\\ndefault 10.0.0.1\\n'\nexit 1\n",
       kFailure},
      {"usage error", "echo 'netstat: illegal option' >&2\nexit 64\n", kFailure},
      {"killed by a signal", "printf 'partial\\n'\nkill -9 $$\n", kFailure},
      {"success without output", "exit 0\n", ""},
      {"success without a final line feed", "printf 'a\\n\\nb'\n", "a\n\nb"},
  };
  for (const Case& c : cases) {
    const std::string dir = stub("bin", c.body);
    EXPECT_EQ(captureRoutes(dir, kTestLimit), c.expected) << c.label;
  }
}

TEST_F(Routes, StandardStreamsOfTheChild) {
  // Standard error is dropped, not shown on ours; standard input is the null device even when
  // ours has data waiting; a descriptor we left inheritable is not passed on.
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::write(input[1], "typed", 5), 5);
  ::close(input[1]);
  // Copies of our own stdin and stderr, restored before any expectation so that the test's report
  // goes to the real streams.
  const int savedInput = ::dup(STDIN_FILENO);
  const int savedError = ::dup(STDERR_FILENO);
  const std::string errorFile = (root_ / "stderr").string();
  const int errorOut = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int inheritable = ::open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  ASSERT_GE(savedInput, 0);
  ASSERT_GE(errorOut, 0);
  ASSERT_GE(inheritable, 0);
  ::dup2(input[0], STDIN_FILENO);
  ::dup2(errorOut, STDERR_FILENO);

  // If the child inherited our stdin, cat would copy "typed" after "in:". /dev/fd/N exists in the
  // child only if the inheritable descriptor was passed on, and the warning must not reach
  // errorFile.
  const std::string dir =
      stub("bin", "echo 'warning: something' >&2\nprintf 'in:'\ncat\nif [ -e /dev/fd/" +
                      std::to_string(inheritable) + " ]; then echo leaked; else echo closed; fi\n");
  const std::string result = captureRoutes(dir, kTestLimit);

  ::dup2(savedInput, STDIN_FILENO);
  ::dup2(savedError, STDERR_FILENO);
  // Closes every descriptor opened here so that TearDown's count matches the one taken in SetUp.
  for (int fd : {input[0], savedInput, savedError, errorOut, inheritable}) {
    ::close(fd);
  }
  EXPECT_EQ(result, "in:closed\n");
  EXPECT_EQ(fs::file_size(errorFile), 0u);
}

TEST_F(Routes, HangingToolKilledAtTheBound) {
  // The stub's own child (sleep) runs on after the stub would be killed alone.
  const std::string pidFile = (root_ / "sleep.pid").string();
  const struct {
    const char* label;
    std::string body;
  } cases[] = {
      {"hangs", "printf 'partial\\n'\nsleep 30 &\necho $! > '" + pidFile + "'\nwait\n"},
      {"closes its output and goes on",
       "exec >&-\nsleep 30 &\necho $! > '" + pidFile + "'\nwait\n"},
  };
  for (const auto& c : cases) {
    // Removed so that a pid left by the previous case is never read back.
    std::remove(pidFile.c_str());
    const std::string dir = stub("bin", c.body);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(captureRoutes(dir, milliseconds(300)), kFailure) << c.label;
    const auto took = std::chrono::steady_clock::now() - start;
    // Took at least the 300 ms limit and well under the 30 s sleep, so the kill came at the bound.
    EXPECT_GE(took, milliseconds(300)) << c.label;
    EXPECT_LT(took, milliseconds(3000)) << c.label;

    pid_t sleeper = 0;
    std::ifstream(pidFile) >> sleeper;
    ASSERT_GT(sleeper, 0) << c.label;
    bool ended = false;
    // Polls for up to 200 × 10 ms. The sleeper is a grandchild that a new parent reaps, so it may
    // linger briefly as a zombie, which processEnded counts as ended.
    for (int i = 0; i < 200 && !ended; ++i) {
      ended = processEnded(sleeper);
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_TRUE(ended) << c.label << ": the tool's own child survived";
  }
}

TEST_F(Routes, ProgramSearch) {
  const std::string good = stub("good", "echo good\n");
  const std::string other = stub("other", "echo other\n");
  const std::string plain = stub("plain", "echo plain\n", fs::perms::owner_read);
  fs::create_directories(root_ / "dironly" / "netstat");
  const std::string dirOnly = (root_ / "dironly").string();
  // The working directory holds a netstat, to be found through "." or an empty entry.
  stub("cwd", "echo cwd\n");
  const fs::path savedCwd = fs::current_path();
  // With the working directory holding a netstat, any search through "." or an empty entry would
  // find it. Such a first match must fail the whole search, even when a good entry follows.
  fs::current_path(root_ / "cwd");

  const struct {
    const char* label;
    std::optional<std::string> path;
    std::string expected;
  } cases[] = {
      {"first match wins", good + ":" + other, "good\n"},
      {"directory named netstat passed over", dirOnly + ":" + good, "good\n"},
      {"file without execute permission passed over", plain + ":" + other, "other\n"},
      {"missing directories passed over", "/nonexistent:" + other, "other\n"},
      {"trailing slash", good + "/", "good\n"},
      {"relative entries after the match", good + "::.", "good\n"},
      {"match only in \".\"", ".:" + dirOnly, kFailure},
      {"match in \".\" before a good one", ".:" + good, kFailure},
      {"match in an empty entry", ":" + good, kFailure},
      {"match in a trailing empty entry", dirOnly + ":", kFailure},
      {"match in a relative entry", "../cwd:" + good, kFailure},
      {"not found", "/nonexistent:" + dirOnly, kFailure},
      {"PATH empty", "", kFailure},
      {"PATH unset", std::nullopt, kFailure},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(captureRoutes(c.path, kTestLimit), c.expected) << c.label;
  }
  // Restored after the loop, which uses only EXPECT, so that no failing case can skip this line.
  fs::current_path(savedCwd);
}

TEST_F(Routes, GetRoutesUsesThePathOfTheEnvironment) {
  const std::string dir = stub("bin", "printf 'from PATH %s\\n' \"$1\"\n");
  const char* saved = std::getenv("PATH");
  const std::string savedPath = saved == nullptr ? "" : saved;
  ::setenv("PATH", dir.c_str(), 1);
  // The stub prints only its first argument, so "-rn" shows that getRoutes took PATH from the
  // environment.
  const std::string found = getRoutes();
  ::unsetenv("PATH");
  const std::string unset = getRoutes();
  ::setenv("PATH", savedPath.c_str(), 1);
  EXPECT_EQ(found, "from PATH -rn\n");
  EXPECT_EQ(unset, kFailure);
}

}  // namespace
}  // namespace netcheck
