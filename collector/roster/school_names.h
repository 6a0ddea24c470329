#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collector/store/store.h"

namespace netcheck {

// How reported names are compared with the roster's.
struct NameRules {
  // Also drop a trailing bracketed part, such as "（本部）" or "(东校区)": the administrator's
  // choice, kept in the setting kIgnoreBracketSetting ("1" or "0").
  bool ignoreTrailingBracket = false;
};
inline constexpr std::string_view kIgnoreBracketSetting = "roster_ignore_bracket";

// A school name as matching compares it: NFKC (full-width letters, digits and brackets to their
// usual forms), white space removed, then the trailing bracketed part dropped when the rules say
// so. Bytes that are not UTF-8 are kept as they are.
std::string normalizeSchoolName(std::string_view name, NameRules rules = {});

// Which roster school a reported name belongs to: the administrator's alias for it first, then
// a roster school whose normalised name is the same (when exactly one school has it). Nothing
// else is matched on its own.
class SchoolMatcher {
 public:
  SchoolMatcher(std::span<const RosterSchool> roster, std::span<const SchoolAlias> aliases,
                NameRules rules);

  std::optional<std::int64_t> match(std::string_view reportedName) const;
  // Up to `max` roster schools whose names are closest to the reported name, the closest first:
  // suggestions to show, never applied.
  std::vector<std::int64_t> closest(std::string_view reportedName, std::size_t max) const;
  // Nothing when no roster school has the id.
  const RosterSchool* school(std::int64_t id) const;

 private:
  struct Index;
  std::shared_ptr<Index> index_;  // shared by copies; its suggestion part is made on first use
};

}  // namespace netcheck
