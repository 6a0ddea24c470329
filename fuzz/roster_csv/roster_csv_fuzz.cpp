// Feeds arbitrary bytes to the roster file reader, as an administrator's upload. A file is either
// refused with a few reasons or read whole into schools that have a trimmed, valid UTF-8 name and
// district, no two alike in one district; writing those schools out and reading the file back
// gives the same schools. Normalising a UTF-8 name that was normalised already changes nothing.
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "collector/roster/roster_csv.h"
#include "collector/roster/school_names.h"
#include "common/text/utf8.h"

namespace {

bool validUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = netcheck::decodeUtf8(text, pos);
    if (!c) {
      return false;
    }
    pos += c->length;
  }
  return true;
}

bool trimmedText(std::string_view text) {
  return validUtf8(text) && netcheck::trimUnicodeWhiteSpace(text).size() == text.size();
}

bool sameSchools(std::span<const netcheck::RosterSchool> a,
                 std::span<const netcheck::RosterSchool> b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].district != b[i].district || a[i].code != b[i].code) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Bytes that are not UTF-8 are kept as they are, and taking out what lies between them may
  // join them into a character: only a name in UTF-8 is sure to be normalised in one pass.
  const std::string normal = netcheck::normalizeSchoolName(bytes);
  if (validUtf8(bytes) && netcheck::normalizeSchoolName(normal) != normal) {
    __builtin_trap();
  }
  (void)netcheck::normalizeSchoolName(bytes, {.ignoreTrailingBracket = true});

  const netcheck::RosterFile file = netcheck::parseRosterCsv(bytes);
  if (file.schools.empty() == file.errors.empty() || file.errors.size() > 21) {
    __builtin_trap();
  }
  std::set<std::pair<std::string, std::string>> seen;
  bool shortLines = true;
  for (const auto& school : file.schools) {
    if (school.id != 0 || school.name.empty() || school.district.empty() ||
        !trimmedText(school.name) || !trimmedText(school.district) || !trimmedText(school.code) ||
        !seen.emplace(netcheck::normalizeSchoolName(school.district),
                      netcheck::normalizeSchoolName(school.name))
             .second) {
      __builtin_trap();
    }
    // Quotes doubled and guards added may make a written line longer than the reader takes.
    const std::string line = netcheck::writeRosterCsv(std::span(&school, 1));
    shortLines = shortLines && line.size() <= netcheck::kMaxRosterLineBytes;
  }
  if (!file.schools.empty() && shortLines) {
    const netcheck::RosterFile again =
        netcheck::parseRosterCsv(netcheck::writeRosterCsv(file.schools));
    if (!again.errors.empty() || !sameSchools(file.schools, again.schools)) {
      __builtin_trap();
    }
  }
  return 0;
}
