/*
 * Tests FdInput and FdOutput against a real pipe. Pipe closes each end at most once, marking a
 * closed end -1.
 */
#include "agent/platform/posix_console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "agent/platform/console.h"

namespace netcheck {
namespace {

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    closeEnd(0);
    closeEnd(1);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void closeEnd(int end) {
    if (fds[end] >= 0) {
      ::close(fds[end]);
      fds[end] = -1;
    }
  }
  int fds[2] = {-1, -1};
};

TEST(FdInput, ReadsWhatArrivesAndTakesAnErrorAsTheEnd) {
  Pipe pipe;
  ASSERT_EQ(::write(pipe.fds[1], "ab\n", 3), 3);
  pipe.closeEnd(1);
  FdInput in(pipe.fds[0]);
  char buffer[8];
  ASSERT_EQ(in.read(buffer, sizeof buffer), 3U);
  EXPECT_EQ(std::string(buffer, 3), "ab\n");
  // With the write end closed and the three bytes taken, the pipe reports end of file.
  EXPECT_EQ(in.read(buffer, sizeof buffer), 0U);
  // Descriptor -1 makes read fail with EBADF, which counts as the end.
  FdInput closed(-1);
  EXPECT_EQ(closed.read(buffer, sizeof buffer), 0U);
}

TEST(FdOutput, WritesAllAndSurvivesAConsoleThatWentAway) {
  Pipe pipe;
  FdOutput out(pipe.fds[1]);
  // Multibyte UTF-8 text goes through byte for byte.
  out.write("第一中学\n");
  char buffer[32];
  const ssize_t n = ::read(pipe.fds[0], buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n > 0 ? n : 0)), "第一中学\n");
  // Without a reader the write fails with EPIPE; after prepareConsole that ends nothing.
  prepareConsole();
  pipe.closeEnd(0);
  // Without prepareConsole, the default SIGPIPE action would end the test process here.
  out.write("gone\n");
  SUCCEED() << "still running after writing into a pipe without a reader";
}

}  // namespace
}  // namespace netcheck
