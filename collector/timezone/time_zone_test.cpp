// The TZif reader against the machine's zone files (package tzdata), against the C library's own
// reading of the same files, and against broken files written here.
#include "collector/timezone/time_zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "testing/common/prerequisite.h"
#include "testing/common/temp_dir.h"
#include "testing/timezone/utc_seconds.h"

namespace netcheck {
namespace {

using testing::utcSeconds;

constexpr const char* kZoneInfo = "/usr/share/zoneinfo";

// An unopenable path gives an empty string, which the zone scan then treats as not a TZif file.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ZoneFiles : public ::testing::Test {
 protected:
  // Europe/Berlin is taken as the sign that the zone folder is installed; every ZoneFiles test
  // needs it.
  void SetUp() override {
    if (!std::filesystem::exists(std::string(kZoneInfo) + "/Europe/Berlin")) {
      NETCHECK_MISSING_PREREQUISITE() << "no zone files in " << kZoneInfo << " (package tzdata)";
    }
  }
};

TEST_F(ZoneFiles, OffsetsOfRealZones) {
  struct Case {
    const char* zone;
    const char* utc;
    std::int32_t offset;
  };
  const Case cases[] = {
      {"Asia/Shanghai", "2026-01-01T20:00:00Z", 8 * 3600},
      {"Asia/Shanghai", "1988-07-01T00:00:00Z", 9 * 3600},  // China kept summer time 1986-1991
      {"Asia/Shanghai", "1988-12-01T00:00:00Z", 8 * 3600},
      {"Asia/Shanghai", "1890-01-01T00:00:00Z", 29143},  // local mean time, before any transition
      // Berlin's switches at 01:00 UTC on the last Sundays of March and October.
      {"Europe/Berlin", "2026-03-29T00:59:59Z", 3600},
      {"Europe/Berlin", "2026-03-29T01:00:00Z", 7200},
      {"Europe/Berlin", "2026-10-25T00:59:59Z", 7200},
      {"Europe/Berlin", "2026-10-25T01:00:00Z", 3600},
      // Far beyond the file's transitions: the footer's rule.
      {"Europe/Berlin", "2080-03-31T00:59:59Z", 3600},
      {"Europe/Berlin", "2080-03-31T01:00:00Z", 7200},
      {"America/New_York", "2026-03-08T06:59:59Z", -5 * 3600},
      {"America/New_York", "2026-03-08T07:00:00Z", -4 * 3600},
      {"America/New_York", "2026-11-01T05:59:59Z", -4 * 3600},
      {"America/New_York", "2026-11-01T06:00:00Z", -5 * 3600},
      {"Australia/Sydney", "2090-01-15T00:00:00Z", 11 * 3600},  // southern summer, by the footer
      {"Australia/Sydney", "2090-07-15T00:00:00Z", 10 * 3600},
      {"Asia/Kathmandu", "2026-01-01T00:00:00Z", 5 * 3600 + 45 * 60},
      {"UTC", "2026-07-01T00:00:00Z", 0},
  };
  // Each row goes through load, so the name check, the file read and the parse run for every case.
  for (const auto& c : cases) {
    std::string error;
    const auto zone = TimeZone::load(kZoneInfo, c.zone, error);
    ASSERT_TRUE(zone) << c.zone << ": " << error;
    EXPECT_EQ(zone->name(), c.zone);
    EXPECT_EQ(zone->offsetAt(utcSeconds(c.utc)), c.offset) << c.zone << " at " << c.utc;
  }
}

// Every zone of the system, read by us and by the C library, agrees from 1901 to 2100.
TEST_F(ZoneFiles, EveryZoneAgreesWithTheCLibrary) {
  // TZ is changed below for localtime_r and put back at the end, so that later tests see the zone
  // they started with.
  const char* saved = std::getenv("TZ");
  const std::string savedTz = saved != nullptr ? saved : "";
  std::size_t zones = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kZoneInfo)) {
    const std::string name = entry.path().lexically_relative(kZoneInfo).string();
    // The posix and right trees are skipped, as are names isSafeZoneName refuses and files not
    // starting with "TZif".
    if (!entry.is_regular_file() || name.starts_with("posix") || name.starts_with("right") ||
        !isSafeZoneName(name) || !fileBytes(entry.path()).starts_with("TZif")) {
      continue;
    }
    std::string error;
    const auto zone = TimeZone::load(kZoneInfo, name, error);
    ASSERT_TRUE(zone) << name << ": " << error;
    // The leading ':' makes the C library read TZ as a zone file name rather than as a POSIX rule;
    // tzset then picks it up.
    setenv("TZ", (":" + name).c_str(), 1);
    tzset();
    // Each step is 37 days and 3607 seconds, so the time of day of the samples moves on by just
    // over an hour each time.
    for (std::int64_t t = -2145916800; t < 4102444800; t += 86400 * 37 + 3607) {
      const auto when = static_cast<std::time_t>(t);
      std::tm local{};
      ASSERT_NE(localtime_r(&when, &local), nullptr);
      // tm_gmtoff is seconds east of UTC, the same sense as offsetAt.
      ASSERT_EQ(zone->offsetAt(t), local.tm_gmtoff) << name << " at " << t;
    }
    ++zones;
  }
  if (saved != nullptr) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_GT(zones, 300U);
}

TEST_F(ZoneFiles, BadNamesAndBrokenFilesAreRefused) {
  testing::TempDir dir;
  // A real file, cut in different ways, supplies the truncated, header-only, absurd-counts and
  // no-footer cases.
  const std::string berlin = fileBytes(std::string(kZoneInfo) + "/Europe/Berlin");
  // A version 1 header and block: one transition, two types.
  auto header = [](char version, std::uint32_t times, std::uint32_t types, std::uint32_t chars) {
    std::string h = "TZif";
    h += version;
    // Fifteen zero bytes fill the header from the version byte up to byte 20, where the six counts
    // begin.
    h.append(15, '\0');
    // Big-endian counts in the order readHeader reads them from bytes 20 to 40: isUt, isStd, leap,
    // time, type, char.
    for (std::uint32_t count : {0U, 0U, 0U, times, types, chars}) {
      for (int shift = 24; shift >= 0; shift -= 8) {
        h += static_cast<char>((count >> shift) & 0xFF);
      }
    }
    return h;
  };
  // One time, two types and four characters make blockBytes 4 + 1 + 12 + 4 = 21 bytes, which the
  // next three lines supply exactly.
  std::string v1 = header('\0', 1, 2, 4);
  v1 += std::string("\x10\x00\x00\x00", 4) + '\x01';                            // at 2^28 s, type 1
  v1 += std::string("\x00\x00\x0e\x10\x00\x00", 6);                             // +1 h
  v1 += std::string("\x00\x00\x1c\x20\x01\x00", 6) + std::string("AB\0\0", 4);  // +2 h
  // A version 2 file with an empty first block, as slim zone files have: one type and a footer.
  const std::string v2 = header('2', 0, 0, 0) + header('2', 0, 1, 4) +
                         std::string("\x00\x00\x2a\x30\x00\x00", 6) + std::string("+03\0", 4) +
                         "\n<+03>-3\n";
  // absurd-counts has 0xFFFFFFFF counts in a version 2 header, so the skip must be computed
  // without wrapping; no-types fails the header's type-count check; bad-type points its one
  // transition at type 5 of 1; no-footer stops just before the footer's opening newline.
  const struct {
    const char* name;
    std::string bytes;
    bool good;
  } files[] = {
      {"v1", v1, true},
      {"v2", v2, true},
      {"not-tzif", "# a text file\n", false},
      {"empty", "", false},
      {"truncated", berlin.substr(0, berlin.size() / 2), false},
      {"header-only", berlin.substr(0, 44), false},
      {"absurd-counts", header('2', 0xFFFFFFFFU, 0xFFFFFFFFU, 0xFFFFFFFFU) + berlin.substr(44),
       false},
      {"no-types", header('\0', 0, 0, 1) + "A", false},
      {"bad-type", header('\0', 1, 1, 1) + std::string("\0\0\0\0\x05\0\0\0\0\0\0A", 12), false},
      {"no-footer", berlin.substr(0, berlin.rfind('\n', berlin.size() - 2)), false},
  };
  for (const auto& file : files) {
    // Each file is written under a plain name in a fresh folder, so it is refused for its bytes,
    // never for its name.
    std::ofstream(dir.path() + "/" + file.name, std::ios::binary) << file.bytes;
    std::string error;
    const auto zone = TimeZone::load(dir.path(), file.name, error);
    EXPECT_EQ(zone.has_value(), file.good) << file.name << ": " << error;
    // error must be set exactly when loading fails and stay empty when it succeeds.
    EXPECT_EQ(error.empty(), file.good) << file.name;
  }
  std::string error;
  const auto v1Zone = TimeZone::load(dir.path(), "v1", error);
  ASSERT_TRUE(v1Zone) << error;
  // One second before the single transition at 2^28 s the initial type 0 applies (+1 h); from it
  // on, type 1 (+2 h).
  EXPECT_EQ(v1Zone->offsetAt((1 << 28) - 1), 3600);
  EXPECT_EQ(v1Zone->offsetAt(1 << 28), 7200);
  const auto v2Zone = TimeZone::load(dir.path(), "v2", error);
  ASSERT_TRUE(v2Zone) << error;
  // With no transitions offsetAt goes straight to the footer <+03>-3, which gives +3 h at any
  // instant.
  EXPECT_EQ(v2Zone->offsetAt(0), 3 * 3600);

  // Names that could leave the folder are refused before any file is opened.
  for (const char* name : {"", "..", "../v1", "/v1", "Asia/../v1", "v1/", "Asia//v1", "v1 ",
                           "Europe/Berlin\n", "Asia\\Shanghai", "Mars/Olympus_Mons"}) {
    // Mars/Olympus_Mons passes the name check and is refused only because no such file exists in
    // the folder.
    EXPECT_FALSE(TimeZone::load(dir.path(), name, error)) << name;
    EXPECT_FALSE(error.empty());
  }
  // 300 letters exceed the 255 characters a name may have.
  EXPECT_FALSE(TimeZone::load(dir.path(), std::string(300, 'A'), error));
}

}  // namespace
}  // namespace netcheck
