// The download room's pure parts and the start-up check of a release folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "collector/downloads/agents.h"
#include "collector/downloads/http_date.h"
#include "collector/downloads/manifest.h"
#include "collector/downloads/public_url.h"
#include "collector/downloads/release.h"
#include "collector/downloads/release_testing.h"
#include "testing/common/temp_dir.h"

namespace netcheck {
namespace {

TEST(PublicUrl, NormalisesOrRefuses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://netcheck.example.edu.cn", "https://netcheck.example.edu.cn"},
      {"HTTPS://NetCheck.Example.edu.CN///", "https://netcheck.example.edu.cn"},
      {"https://10.77.0.1:8443/", "https://10.77.0.1:8443"},
      {"https://[::1]:443", "https://[::1]:443"},
      {"http://netcheck.example", ""},
      {"https://", ""},
      {"https:///", ""},
      {"https://host/path", ""},
      {"https://host?x=1", ""},
      {"https://user@host", ""},
      {"https://host:0", ""},
      {"https://host:65536", ""},
      {"https://host:", ""},
      {"https://host name", ""},
      {"https://[::1", ""},
      {"netcheck.example", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(normalizePublicUrl(in).value_or(""), want) << in;
  }
}

TEST(Manifest, ReadsTheReleaseFormat) {
  const std::string sha(64, 'a');
  std::string error;
  const auto m = parseManifest(
      "# netcheck release\r\nversion 0.1.0\nserver_url https://x.example\n"
      "\nfile netcheck-agent-macos " +
          std::string(64, 'A') +
          " 12\n"
          "file 使用说明.txt " +
          sha + " 0\nsigned-by someone later\n",
      error);
  ASSERT_TRUE(m) << error;
  EXPECT_EQ(m->version, "0.1.0");
  EXPECT_EQ(m->serverUrl, "https://x.example");
  ASSERT_EQ(m->files.size(), 2U);
  EXPECT_EQ(m->files[0].name, "netcheck-agent-macos");
  EXPECT_EQ(m->files[0].sha256, sha);  // lower case
  EXPECT_EQ(m->files[0].size, 12U);
  EXPECT_EQ(m->files[1].name, "使用说明.txt");
}

TEST(Manifest, RefusesMalformedLines) {
  const std::string sha(64, 'b');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"version 1\n", "no server_url line"},
      {"server_url\n", "line 1: wants one value"},
      {"server_url https://x\nfile a " + sha + "\n", "line 2: wants 'file NAME SHA256 SIZE'"},
      {"server_url https://x\nfile ../a " + sha + " 1\n", "line 2: the file name"},
      {"server_url https://x\nfile sub/a " + sha + " 1\n", "line 2: the file name"},
      {"server_url https://x\nfile .. " + sha + " 1\n", "line 2: the file name"},
      {"server_url https://x\nfile a abc 1\n", "line 2: the SHA-256"},
      {"server_url https://x\nfile a " + sha + " -1\n", "line 2: the size"},
      {"server_url https://x\nfile a " + sha + " 1\nfile a " + sha + " 1\n", "line 3: the file"},
  };
  for (const auto& [text, want] : cases) {
    std::string error;
    EXPECT_FALSE(parseManifest(text, error)) << text;
    EXPECT_TRUE(error.starts_with(want)) << text << " -> " << error;
  }
}

TEST(Platform, ChosenFromTheUserAgent) {
  struct Case {
    const char* userAgent;
    Platform want;
    bool mobile;
  };
  const Case cases[] = {
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.0 Safari/605.1.15",
       Platform::kMacos, false},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14.1; rv:120.0) Gecko/20100101 Firefox/120.0",
       Platform::kMacos, false},
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Safari/537.36",
       Platform::kLinuxX8664, false},
      // UOS's browser on a Kunpeng or Phytium machine, and Firefox on Kylin.
      {"Mozilla/5.0 (X11; Linux aarch64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/101.0.4951.64 Safari/537.36 UOSBrowser/6.0",
       Platform::kLinuxArm64, false},
      {"Mozilla/5.0 (X11; Kylin; Linux arm64; rv:102.0) Gecko/20100101 Firefox/102.0",
       Platform::kLinuxArm64, false},
      {"Mozilla/5.0 (X11; Ubuntu; Linux i686; rv:109.0) Gecko/20100101 Firefox/115.0",
       Platform::kLinuxX8664, false},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36", Platform::kLinuxX8664,
       false},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148 "
       "MicroMessenger/8.0.44",
       Platform::kMacos, true},
      {"Mozilla/5.0 (Linux; Android 13; V2227A) AppleWebKit/537.36 Mobile Safari/537.36",
       Platform::kLinuxX8664, true},
      {"curl/7.88.1", Platform::kLinuxX8664, false},
      {"", Platform::kLinuxX8664, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platformFromUserAgent(c.userAgent), c.want) << c.userAgent;
    EXPECT_EQ(isMobileUserAgent(c.userAgent), c.mobile) << c.userAgent;
  }
  EXPECT_EQ(platformFromQuery("linux-arm64"), Platform::kLinuxArm64);
  EXPECT_EQ(platformFromQuery("macos"), Platform::kMacos);
  EXPECT_EQ(platformFromQuery("macos.zip"), std::nullopt);
  EXPECT_EQ(platformFromQuery("../macos"), std::nullopt);
  EXPECT_EQ(agentCommandLine("https://h.example:8443", AgentFile::kLinuxArm64),
            "curl -fsSLo ~/netcheck-agent https://h.example:8443/get/linux-arm64 && chmod +x "
            "~/netcheck-agent && ~/netcheck-agent");
}

TEST(HttpDate, FormatsAndReadsImfFixdate) {
  EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parseHttpDate(formatHttpDate(1797475200)), 1797475200);
  for (const char* bad : {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                          "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Xyz 1994 08:49:37 GMT",
                          "Sun, 32 Nov 1994 08:49:37 GMT", "", "garbage"}) {
    EXPECT_EQ(parseHttpDate(bad), std::nullopt) << bad;
  }
}

class ReleaseFolder : public ::testing::Test {
 protected:
  std::optional<Release> load(const std::string& publicUrl = "https://netcheck.example") {
    return loadRelease(dir_.path(), publicUrl, error_);
  }
  testing::TempDir dir_;
  std::string error_;
};

TEST_F(ReleaseFolder, ChecksEveryListedFileOnce) {
  testing::writeRelease(dir_.path(), "HTTPS://NetCheck.example/",
                        {{"netcheck-agent-macos", "mac"},
                         {"netcheck-agent-linux-x86_64", "linux"},
                         {"使用说明.txt", "说明"}});
  testing::writeFile(dir_.path() + "/netcheck-agent-linux-arm64", "not listed");
  const auto release = load();
  ASSERT_TRUE(release) << error_;
  EXPECT_EQ(release->files.size(), 3U);
  EXPECT_TRUE(release->agent(AgentFile::kMacos).available);
  EXPECT_EQ(release->agent(AgentFile::kMacos).sha256, testing::sha256Of("mac"));
  EXPECT_EQ(release->agent(AgentFile::kLinuxX8664).size, 5U);
  EXPECT_FALSE(release->agent(AgentFile::kMacosZip).available);
  EXPECT_FALSE(release->agent(AgentFile::kLinuxArm64).available);
  EXPECT_EQ(release->unlisted, std::vector<std::string>{"netcheck-agent-linux-arm64"});
}

TEST_F(ReleaseFolder, RefusesWhatWouldMisleadSchools) {
  EXPECT_FALSE(loadRelease(dir_.path() + "/missing", "https://netcheck.example", error_));
  EXPECT_NE(error_.find("/missing is not a readable folder"), std::string::npos) << error_;

  EXPECT_FALSE(load());
  EXPECT_NE(error_.find("manifest.txt"), std::string::npos) << error_;

  testing::writeRelease(dir_.path(), "https://other.example", {{"netcheck-agent-macos", "m"}});
  EXPECT_FALSE(load());
  EXPECT_NE(error_.find("report to https://other.example, not to --public-url "
                        "https://netcheck.example"),
            std::string::npos)
      << error_;
  EXPECT_NE(error_.find("elsewhere"), std::string::npos) << error_;
  // The same host with a port is another address.
  testing::writeRelease(dir_.path(), "https://netcheck.example:8443", {});
  EXPECT_FALSE(load());

  // A file changed after the manifest was written, in its bytes or its length, or gone.
  testing::writeRelease(dir_.path(), "https://netcheck.example", {{"netcheck-agent-macos", "m1"}});
  testing::writeFile(dir_.path() + "/netcheck-agent-macos", "m2");
  EXPECT_FALSE(load());
  EXPECT_NE(error_.find("does not match its line"), std::string::npos) << error_;
  testing::writeFile(dir_.path() + "/netcheck-agent-macos", "m1 and more");
  EXPECT_FALSE(load());
  remove((dir_.path() + "/netcheck-agent-macos").c_str());
  EXPECT_FALSE(load());
  EXPECT_NE(error_.find("lists netcheck-agent-macos"), std::string::npos) << error_;
  // A folder where a file should be.
  mkdir((dir_.path() + "/netcheck-agent-macos").c_str(), 0700);
  EXPECT_FALSE(load());
}

}  // namespace
}  // namespace netcheck
