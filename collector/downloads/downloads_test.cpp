// The download room's pure parts and the start-up check of a release folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "collector/downloads/agents.h"
#include "collector/downloads/http_date.h"
#include "collector/downloads/manifest.h"
#include "collector/downloads/public_url.h"
#include "collector/downloads/release.h"
#include "testing/collector/release_folder.h"
#include "testing/common/temp_dir.h"

namespace netcheck {
namespace {

// Each pair is an input and its expected canonical form, where empty means refused. Accepted
// inputs get the scheme and host lower-cased and trailing slashes dropped, while an explicit port
// and a bracketed IPv6 host are kept. Refused inputs include plain http, a missing host, any path,
// query or user part, and ports 0, 65536 or empty. A space, an unclosed bracket and a missing
// scheme are refused too.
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
  // value_or("") turns a refusal into the empty string, so one comparison covers both outcomes.
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(normalizePublicUrl(in).value_or(""), want) << in;
  }
}

TEST(Manifest, ReadsTheReleaseFormat) {
  const std::string sha(64, 'a');
  std::string error;
  // The text mixes CRLF and LF endings and has a comment, a blank line and a line with an unknown
  // keyword. Parsing must pass all of these, and the hash written in upper case must come back
  // lower-cased.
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
  // Only the two file lines become entries; version and server_url are kept in their own fields.
  ASSERT_EQ(m->files.size(), 2U);
  EXPECT_EQ(m->files[0].name, "netcheck-agent-macos");
  EXPECT_EQ(m->files[0].sha256, sha);  // lower case
  EXPECT_EQ(m->files[0].size, 12U);
  // A non-ASCII file name is accepted as it stands.
  EXPECT_EQ(m->files[1].name, "使用说明.txt");
}

TEST(Manifest, RefusesMalformedLines) {
  const std::string sha(64, 'b');
  // Each case pairs a manifest with the start of the expected error, which names the line by its
  // 1-based number. The cases cover a missing server_url, wrong value counts, names with "..",
  // names with a slash, a hash that is not 64 hex digits, a negative size and a repeated file.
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
    // starts_with lets the message go on with detail after the fixed prefix.
    EXPECT_TRUE(error.starts_with(want)) << text << " -> " << error;
  }
}

TEST(Visitor, ToldFromTheUserAgentWithoutGuessingTheChip) {
  using enum Platform;
  using App = InAppBrowser;
  struct Case {
    const char* userAgent;
    std::optional<Platform> platform;
    bool mobile;
    App app;
  };
  // The cases cover desktop browsers and Linux on either chip reported as one platform. They also
  // cover phones and tablets with no platform, each in-app browser including two on desktops, the
  // standalone QQ Browser, and a command-line client and an empty string, which name nothing.
  const Case cases[] = {
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.0 Safari/605.1.15",
       kMacos, false, App::kNone},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Safari/537.36",
       kMacos, false, App::kNone},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0",
       kWindows, false, App::kNone},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Safari/537.36",
       kWindows, false, App::kNone},
      // Chromium on a Kunpeng or Phytium machine says x86_64; Linux is one platform either way.
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/101.0.4951.64 Safari/537.36 UOSBrowser/6.0",
       kLinux, false, App::kNone},
      {"Mozilla/5.0 (X11; Kylin; Linux arm64; rv:102.0) Gecko/20100101 Firefox/102.0", kLinux,
       false, App::kNone},
      {"Mozilla/5.0 (Linux; Android 13; V2227A) AppleWebKit/537.36 Mobile Safari/537.36",
       std::nullopt, true, App::kNone},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148",
       std::nullopt, true, App::kNone},
      {"Mozilla/5.0 (iPad; CPU OS 12_5 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148",
       std::nullopt, true, App::kNone},
      // WeChat on a phone and on a Windows computer, 企业微信, 钉钉 and QQ.
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148 "
       "MicroMessenger/8.0.44(0x18002c2f) NetType/WIFI Language/zh_CN",
       std::nullopt, true, App::kWeChat},
      {"Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/81.0.4044.138 Safari/537.36 NetType/WIFI MicroMessenger/7.0.20.1781(0x6700143B) "
       "WindowsWechat(0x63090a13)",
       kWindows, false, App::kWeChat},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/86.0.4240.99 Safari/537.36 wxwork/4.1.16 MicroMessenger/7.0.1",
       kWindows, false, App::kWeCom},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "DingTalk/7.0.40 Channel/201200",
       kMacos, false, App::kDingTalk},
      {"Mozilla/5.0 (Linux; Android 12; PGT-AN10) AppleWebKit/537.36 Chrome/89.0.4389.72 "
       "MQQBrowser/6.2 "
       "TBS/046613 Mobile Safari/537.36 V1_AND_SQ_8.9.28 QQ/8.9.28.10155 NetType/WIFI",
       std::nullopt, true, App::kQq},
      // QQ Browser on its own is a real browser.
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/94.0.4606.71 Safari/537.36 Core/1.94.201.400 QQBrowser/11.9.5355.400",
       kWindows, false, App::kNone},
      {"curl/7.88.1", std::nullopt, false, App::kNone},
      {"", std::nullopt, false, App::kNone},
  };
  for (const auto& c : cases) {
    const Visitor visitor = visitorFromUserAgent(c.userAgent);
    EXPECT_EQ(visitor.platform, c.platform) << c.userAgent;
    EXPECT_EQ(visitor.mobile, c.mobile) << c.userAgent;
    EXPECT_EQ(visitor.inApp, c.app) << c.userAgent;
    // None of the cases above is old Windows, not even the ones reporting NT 10.0; the two NT 6.x
    // strings below must be.
    EXPECT_FALSE(visitor.oldWindows) << c.userAgent;
  }
  EXPECT_TRUE(
      visitorFromUserAgent("Mozilla/5.0 (Windows NT 6.1; Win64; x64) Chrome/109.0").oldWindows);
  EXPECT_TRUE(visitorFromUserAgent("Mozilla/5.0 (Windows NT 6.3; WOW64) Firefox/115.0").oldWindows);

  EXPECT_EQ(platformFromQuery("windows"), kWindows);
  EXPECT_EQ(platformFromQuery("macos"), kMacos);
  // The per-chip values of links handed out before.
  EXPECT_EQ(platformFromQuery("linux-arm64"), kLinux);
  EXPECT_EQ(platformFromQuery("linux-x86_64"), kLinux);
  // "macos.zip" is a file route, not a platform, and a path-like value is refused rather than
  // trimmed.
  EXPECT_EQ(platformFromQuery("macos.zip"), std::nullopt);
  EXPECT_EQ(platformFromQuery("../macos"), std::nullopt);
}

TEST(Visitor, EachLineReplacesTheAgentAsANewFile) {
  const std::string url = "https://h.example:8443";
  // The exact strings pin three behaviours: the macOS line removes the old file before fetching,
  // the Linux line falls back from curl to wget, and the Windows line runs inside cmd /k.
  EXPECT_EQ(agentCommandLine(url, AgentFile::kMacos),
            "rm -f ~/netcheck-agent; curl -fsSLo ~/netcheck-agent https://h.example:8443/get/macos "
            "&& chmod +x ~/netcheck-agent && ~/netcheck-agent");
  EXPECT_EQ(agentCommandLine(url, AgentFile::kLinuxScript),
            "if command -v curl >/dev/null; then curl -fsSLo ~/netcheck-linux.sh "
            "https://h.example:8443/get/linux.sh; else wget -nv -O ~/netcheck-linux.sh "
            "https://h.example:8443/get/linux.sh; fi && sh ~/netcheck-linux.sh");
  EXPECT_EQ(agentCommandLine(url, AgentFile::kWindowsX8664),
            "cmd /k \"curl.exe -fsSLo %TEMP%\\netcheck-agent.exe "
            "https://h.example:8443/get/windows-x86_64.exe && %TEMP%\\netcheck-agent.exe\"");
  for (const auto& info : kPlatforms) {
    for (const char c : agentCommandLine(url, info.agent)) {
      // Every character must be printable ASCII, from 0x20 to 0x7e, so no tab, newline or
      // non-ASCII byte can enter a pasted line.
      EXPECT_TRUE(c >= 0x20 && c < 0x7f) << info.query;  // nothing an input method changes
    }
  }
}

TEST(HttpDate, FormatsAndReadsImfFixdate) {
  EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  // A value formatted and then parsed must come back unchanged.
  EXPECT_EQ(parseHttpDate(formatHttpDate(1797475200)), 1797475200);
  // Only the IMF-fixdate form with GMT is read. The RFC 850 form, the asctime form, another zone
  // name, an unknown month, day 32, empty text and garbage are all refused.
  for (const char* bad : {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                          "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Xyz 1994 08:49:37 GMT",
                          "Sun, 32 Nov 1994 08:49:37 GMT", "", "garbage"}) {
    EXPECT_EQ(parseHttpDate(bad), std::nullopt) << bad;
  }
}

// Each test gets a fresh temporary folder. load reads it against the given public URL and leaves
// any message in error_.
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
  // This file sits in the folder but is not listed. It must be reported as unlisted and must not
  // become available.
  testing::writeFile(dir_.path() + "/netcheck-agent-linux-arm64", "not listed");
  const auto release = load();
  ASSERT_TRUE(release) << error_;
  EXPECT_EQ(release->files.size(), 3U);
  EXPECT_TRUE(release->agent(AgentFile::kMacos).available);
  EXPECT_EQ(release->agent(AgentFile::kMacos).sha256, testing::sha256Of("mac"));
  // "linux" is five bytes, so size counts the bytes on disk.
  EXPECT_EQ(release->agent(AgentFile::kLinuxX8664).size, 5U);
  EXPECT_FALSE(release->agent(AgentFile::kMacosZip).available);
  EXPECT_FALSE(release->agent(AgentFile::kLinuxArm64).available);
  EXPECT_EQ(release->unlisted, std::vector<std::string>{"netcheck-agent-linux-arm64"});
}

// One folder is rewritten step by step, and each step must make loading fail: a missing folder, a
// folder with no manifest, and a manifest naming another server. Then come the same host with
// another port, and a listed file whose bytes, length or presence no longer match.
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
  // The public URL has no port while the manifest says 8443, so the whole normalised address must
  // match, not only the host.
  EXPECT_FALSE(load());

  // A file changed after the manifest was written, in its bytes or its length, or gone.
  testing::writeRelease(dir_.path(), "https://netcheck.example", {{"netcheck-agent-macos", "m1"}});
  // "m2" has the same length as "m1", so only the hash can catch the change. The next write
  // changes the length as well.
  testing::writeFile(dir_.path() + "/netcheck-agent-macos", "m2");
  EXPECT_FALSE(load());
  EXPECT_NE(error_.find("does not match its line"), std::string::npos) << error_;
  testing::writeFile(dir_.path() + "/netcheck-agent-macos", "m1 and more");
  EXPECT_FALSE(load());
  // The listed file is removed entirely; the error must name the manifest's claim about it.
  remove((dir_.path() + "/netcheck-agent-macos").c_str());
  EXPECT_FALSE(load());
  EXPECT_NE(error_.find("lists netcheck-agent-macos"), std::string::npos) << error_;
  // A folder where a file should be.
  mkdir((dir_.path() + "/netcheck-agent-macos").c_str(), 0700);
  EXPECT_FALSE(load());
}

}  // namespace
}  // namespace netcheck
