/*
 * Checks parseResolvConf against a table of line cases and readNameservers against real files.
 * Each file test gets its own fresh temporary folder from the fixture and builds regular files,
 * chained symbolic links, a folder and a FIFO there with POSIX calls, expecting the empty list
 * whenever no regular file can be read.
 */
#include "agent/netsurvey/resolv_conf.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace netcheck {
namespace {

using Servers = std::vector<std::string>;

struct ParseCase {
  const char* label;
  std::string text;
  Servers expected;
};

TEST(ParseResolvConf, FollowsTheLineRules) {
  // The NUL case gives its length so the byte after the address stays in the string, where it is
  // neither white space nor part of a literal. In the invalid UTF-8 case the lone bytes are not
  // trimmed, so the first line does not start with the keyword and the second does not end with
  // its address.
  const ParseCase cases[] = {
      {"plain line", "nameserver 192.168.1.1\n", {"192.168.1.1"}},
      {"indented, several spaces, trailing spaces",
       "   nameserver    192.168.1.1   \n",
       {"192.168.1.1"}},
      {"indented with tabs", "\t\tnameserver 10.0.0.1\t\n", {"10.0.0.1"}},
      {"tab after the keyword", "nameserver\t192.168.1.1\n", {}},
      {"upper-case keyword", "Nameserver 192.168.1.1\nNAMESERVER 192.168.1.1\n", {}},
      {"comments",
       "#nameserver 192.168.1.1\n; nameserver 192.168.1.1\n# nameserver 10.0.0.1\n",
       {}},
      {"comment after the address", "nameserver 192.168.1.1 # office\n", {}},
      {"comment glued to the address", "nameserver 192.168.1.1#office\n", {}},
      {"port", "nameserver 192.168.1.1:53\n", {}},
      {"bracketed IPv6 with port", "nameserver [fd00::53]:53\n", {}},
      {"leading zero", "nameserver 192.168.001.1\n", {}},
      {"three fields", "nameserver 192.168.1\n", {}},
      {"field above 255", "nameserver 192.168.1.256\n", {}},
      {"zone", "nameserver fe80::1%en0\n", {}},
      {"second word", "nameserver 192.168.1.1 192.168.1.2\n", {}},
      {"keyword alone", "nameserver\nnameserver \nnameserver    \n", {}},
      {"keyword glued to the address", "nameserver192.168.1.1\n", {}},
      {"upper-case IPv6 kept as written", "nameserver FD00::53\n", {"FD00::53"}},
      {"uncompressed IPv6 kept as written",
       "nameserver 2001:0db8:0:0:0:0:0:0053\n",
       {"2001:0db8:0:0:0:0:0:0053"}},
      {"mapped form kept", "nameserver ::ffff:192.0.2.1\n", {"::ffff:192.0.2.1"}},
      {"mapped form with a bad IPv4 part", "nameserver ::ffff:192.0.2.01\n", {}},
      {"two compressions", "nameserver fd00::1::2\n", {}},
      {"duplicates kept",
       "nameserver 192.168.1.1\nnameserver 192.168.1.1\n",
       {"192.168.1.1", "192.168.1.1"}},
      {"file order",
       "nameserver 192.0.2.53\nsearch example.edu\nnameserver 192.168.1.1\noptions ndots:2\n",
       {"192.0.2.53", "192.168.1.1"}},
      {"CRLF line ends",
       "nameserver 192.168.1.1\r\nnameserver fd00::53\r\n\r\n",
       {"192.168.1.1", "fd00::53"}},
      {"last line without a line feed", "search x\nnameserver 10.0.0.1", {"10.0.0.1"}},
      {"Unicode white space trimmed",
       "\u3000nameserver \u00a010.0.0.1\u2003\u0085\n",
       {"10.0.0.1"}},
      {"no-break space instead of the space", "nameserver\u00a010.0.0.1\n", {}},
      {"invalid UTF-8 is not white space",
       "\xffnameserver 10.0.0.1\nnameserver 10.0.0.2\xa0\n",
       {}},
      {"NUL byte inside", std::string("nameserver 10.0.0.1\0\n", 21), {}},
      {"empty text", "", {}},
  };
  // Streaming the label makes a failure name its case.
  for (const ParseCase& c : cases) {
    EXPECT_EQ(parseResolvConf(c.text), c.expected) << c.label;
  }
}

// TearDown removes only resolv.conf, the sub folder and the folder itself, and rmdir fails on a
// folder that is not empty, so a test that makes other entries deletes them itself.
class ReadNameservers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pattern is a writable array because mkdtemp overwrites the trailing X characters in
    // place with the name it creates.
    char pattern[] = "/tmp/netsurvey-resolv-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::remove((dir_ + "/resolv.conf").c_str());
    ::rmdir((dir_ + "/sub").c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(ReadNameservers, ReadsAWholeFile) {
  const std::string path = dir_ + "/resolv.conf";
  // A long comment line sits between the nameserver lines and the last one has no line feed; the
  // CRLF line's carriage return is trimmed away.
  std::ofstream(path, std::ios::binary) << "# generated\nnameserver 192.168.1.1\r\n"
                                        << std::string(10000, '#') << "\nnameserver FD00::53";
  EXPECT_EQ(readNameservers(path.c_str()), (Servers{"192.168.1.1", "FD00::53"}));
}

TEST_F(ReadNameservers, FollowsSymbolicLinks) {
  // On macOS /etc/resolv.conf is a link to /var/run/resolv.conf, itself under a linked folder:
  // an absolute link to a relative one to the file.
  const std::string real = dir_ + "/sub/resolv.conf.real";
  const std::string hop = dir_ + "/sub/resolv.conf";
  const std::string path = dir_ + "/resolv.conf";
  ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0700), 0);
  std::ofstream(real, std::ios::binary) << "nameserver 10.0.0.53\n";
  // A relative target is resolved from the link's own folder, so hop points at
  // sub/resolv.conf.real.
  ASSERT_EQ(::symlink("resolv.conf.real", hop.c_str()), 0);
  ASSERT_EQ(::symlink(hop.c_str(), path.c_str()), 0);
  EXPECT_EQ(readNameservers(path.c_str()), (Servers{"10.0.0.53"}));
  // A link to a folder, or one that leads nowhere, reads as no file.
  ASSERT_EQ(::unlink(hop.c_str()), 0);
  // path now leads to a link with no target.
  EXPECT_TRUE(readNameservers(path.c_str()).empty());
  // hop now names the temporary folder, so path resolves to a folder.
  ASSERT_EQ(::symlink(dir_.c_str(), hop.c_str()), 0);
  EXPECT_TRUE(readNameservers(path.c_str()).empty());
  // Removes what TearDown does not, so rmdir on sub can succeed.
  EXPECT_EQ(::unlink(hop.c_str()), 0);
  EXPECT_EQ(::unlink(real.c_str()), 0);
}

TEST_F(ReadNameservers, UnreadableGivesTheEmptyList) {
  EXPECT_TRUE(readNameservers((dir_ + "/missing").c_str()).empty());
  ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0700), 0);
  EXPECT_TRUE(readNameservers((dir_ + "/sub").c_str()).empty());
}

TEST_F(ReadNameservers, FifoDoesNotStall) {
  // A FIFO with no writer would block an ordinary open for ever.
  const std::string path = dir_ + "/resolv.conf";
  // readNameservers must return without a writer ever opening the FIFO.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_TRUE(readNameservers(path.c_str()).empty());
}

}  // namespace
}  // namespace netcheck
