#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collector/store/store.h"

namespace netcheck {

// A roster file is refused whole above these sizes, or with more schools than this.
inline constexpr std::size_t kMaxRosterFileBytes = std::size_t{10} * 1024 * 1024;
inline constexpr std::size_t kMaxRosterLineBytes = 4096;
inline constexpr std::size_t kMaxRosterSchools = 100000;

// A roster file read: the schools, or the reasons it was refused. Any error refuses the whole
// file, so `schools` is empty whenever `errors` is not.
struct RosterFile {
  std::vector<RosterSchool> schools;  // ids 0: the store gives them
  // In Chinese, each naming its line ("第 3 行：…"); the first few errors only.
  std::vector<std::string> errors;
};

// Reads a roster CSV file: UTF-8 with or without a BOM, or GB18030 (what spreadsheets in China
// save). The first line names the columns in any order: 学校 or name, 区县 or district, and
// optionally 代码 or code. Fields may be quoted as RFC 4180 says. A school's name and district
// must not be empty, and one district must not list the same (normalised) name twice.
RosterFile parseRosterCsv(std::string_view bytes);

// The roster as a CSV file in UTF-8 with a BOM, with the header 学校,区县,代码; every cell is
// quoted, and cells that a spreadsheet would take for a formula are written so that it shows them
// as text (quoted, a spreadsheet that splits cells on ';' still keeps "x;=1+1" one text cell).
std::string writeRosterCsv(std::span<const RosterSchool> schools);

}  // namespace netcheck
