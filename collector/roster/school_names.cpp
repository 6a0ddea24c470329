#include "collector/roster/school_names.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/text/utf8.h"

namespace netcheck {
namespace {

struct FreeDeleter {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

// The NFKC form of one character of those that most names are made of, or nothing for any other:
// ASCII, CJK unified ideographs of the basic block and CJK punctuation stay as they are (they have
// no decomposition and compose with nothing), full-width forms of ASCII and the ideographic space
// become ASCII.
std::optional<char32_t> commonNfkc(char32_t cp) {
  if (cp < 0x80 || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3001 && cp <= 0x3011) ||
      (cp >= 0x3014 && cp <= 0x3017)) {
    return cp;
  }
  if (cp >= 0xFF01 && cp <= 0xFF5E) {
    return cp - 0xFEE0;
  }
  if (cp == 0x3000) {
    return U' ';
  }
  return std::nullopt;
}

// Appends the NFKC form of the valid UTF-8 text when every character has a common form; false,
// with `out` as it was, when one does not.
bool appendCommonNfkc(std::string& out, std::string_view valid) {
  const std::size_t start = out.size();
  std::size_t pos = 0;
  while (pos < valid.size()) {
    const auto c = static_cast<unsigned char>(valid[pos]);
    if (c < 0x80) {
      out += valid[pos++];
      continue;
    }
    const auto decoded = decodeUtf8(valid, pos);
    const auto normal = decoded ? commonNfkc(decoded->codePoint) : std::nullopt;
    if (!normal) {
      out.resize(start);
      return false;
    }
    appendUtf8(out, *normal);
    pos += decoded->length;
  }
  return true;
}

// NFKC of a run of valid UTF-8, without the characters that are ignorable by default (zero-width
// spaces, soft hyphens, a BOM pasted along with a name).
void appendNfkc(std::string& out, std::string_view valid) {
  if (appendCommonNfkc(out, valid)) {
    return;  // the library's answer, without its work
  }
  // The library's options are flags of one enum, combined as its documentation shows.
  constexpr auto kOptions =
      static_cast<utf8proc_option_t>(  // NOLINT(clang-analyzer-optin.core.EnumCastOutOfRange)
          UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_COMPOSE | UTF8PROC_IGNORE);
  std::uint8_t* mapped = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const std::uint8_t*>(valid.data()),
                   static_cast<utf8proc_ssize_t>(valid.size()), &mapped, kOptions);
  const std::unique_ptr<std::uint8_t, FreeDeleter> owned(mapped);
  if (length < 0) {
    out += valid;  // the run was checked to be UTF-8, so this does not happen; keep it unchanged
    return;
  }
  out.append(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
}

// NFKC of the valid runs; a byte that begins no UTF-8 sequence stays as it is, between them.
std::string nfkcKeepingBadBytes(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t runStart = 0;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const auto decoded = decodeUtf8(name, pos);
    if (decoded) {
      pos += decoded->length;
      continue;
    }
    appendNfkc(out, name.substr(runStart, pos - runStart));
    out += name[pos];
    runStart = ++pos;
  }
  appendNfkc(out, name.substr(runStart));
  return out;
}

std::string withoutWhiteSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto decoded = decodeUtf8(text, pos);
    const std::size_t length = decoded ? decoded->length : 1;
    if (!decoded || !isUnicodeWhiteSpace(decoded->codePoint)) {
      out.append(text, pos, length);
    }
    pos += length;
  }
  return out;
}

struct BracketPair {
  std::string_view open;
  std::string_view close;
};
// After NFKC, full-width （）and ［］ are ASCII; 【】 and 〔〕 have no compatibility form.
constexpr BracketPair kBrackets[] = {
    {"(", ")"}, {"[", "]"}, {"\xE3\x80\x90", "\xE3\x80\x91"}, {"\xE3\x80\x94", "\xE3\x80\x95"}};

// The name without one bracketed part at its end (which may hold brackets of its own kind, in
// pairs), unless nothing would be left before it.
std::string_view withoutTrailingBracket(std::string_view name) {
  for (const auto& pair : kBrackets) {
    if (!name.ends_with(pair.close)) {
      continue;
    }
    int depth = 0;
    std::size_t end = name.size();
    while (end > 0) {
      const std::string_view head = name.substr(0, end);
      if (head.ends_with(pair.close)) {
        ++depth;
        end -= pair.close.size();
      } else if (head.ends_with(pair.open)) {
        --depth;
        end -= pair.open.size();
        if (depth == 0) {
          return end > 0 ? name.substr(0, end) : name;
        }
      } else {
        --end;
      }
    }
    return name;  // not opened
  }
  return name;
}

// True when normalizeSchoolName (without the bracket rule) gives the name back as it is: printable
// ASCII other than the space, and CJK unified ideographs of the basic block, which NFKC leaves
// alone. Most reported names are such, junk or not; matching them needs no copy.
bool isAlreadyNormal(std::string_view name) {
  std::size_t pos = 0;
  while (pos < name.size()) {
    const auto c = static_cast<unsigned char>(name[pos]);
    if (c < 0x80) {
      if (c <= 0x20 || c == 0x7F) {
        return false;
      }
      ++pos;
      continue;
    }
    const auto decoded = decodeUtf8(name, pos);
    if (!decoded || decoded->codePoint < 0x4E00 || decoded->codePoint > 0x9FFF) {
      return false;
    }
    pos += decoded->length;
  }
  return true;
}

}  // namespace

std::string normalizeSchoolName(std::string_view name, NameRules rules) {
  const std::string nfkc = nfkcKeepingBadBytes(name);
  std::string normal = withoutWhiteSpace(nfkc);
  if (normal.size() != nfkc.size()) {
    // NFKC writes some characters as a space and a combining mark ("´" as " ́"): without the
    // space, the mark may compose with the character before it. Composing again keeps a
    // normalised name the same when it is normalised again.
    normal = nfkcKeepingBadBytes(normal);
  }
  if (rules.ignoreTrailingBracket) {
    normal.resize(withoutTrailingBracket(normal).size());
  }
  return normal;
}

namespace {

// The units that suggestions compare: code points, and a byte that is not UTF-8 as a value above
// every code point.
std::vector<std::uint32_t> unitsOf(std::string_view normal) {
  std::vector<std::uint32_t> units;
  units.reserve(normal.size());
  std::size_t pos = 0;
  while (pos < normal.size()) {
    const auto decoded = decodeUtf8(normal, pos);
    if (decoded) {
      units.push_back(decoded->codePoint);
      pos += decoded->length;
    } else {
      units.push_back(0x110000u + static_cast<unsigned char>(normal[pos]));
      ++pos;
    }
  }
  return units;
}

// The distinct pairs of neighbouring units, sorted; a name of one unit is its own "pair".
std::vector<std::uint64_t> bigramsOf(std::string_view normal) {
  const auto units = unitsOf(normal);
  std::vector<std::uint64_t> grams;
  if (units.size() == 1) {
    grams.push_back(units[0]);
  }
  for (std::size_t i = 1; i < units.size(); ++i) {
    grams.push_back((std::uint64_t{units[i - 1]} << 32) | units[i]);
  }
  std::sort(grams.begin(), grams.end());
  grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
  return grams;
}

std::size_t sharedCount(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  std::size_t shared = 0;
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++shared;
      ++i;
      ++j;
    }
  }
  return shared;
}

constexpr std::int64_t kAmbiguous = -1;

}  // namespace

struct SchoolMatcher::Index {
  // Looked up by a view as well as by a string.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  using TextMap = std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>>;

  NameRules rules;
  std::vector<RosterSchool> roster;
  std::unordered_map<std::int64_t, std::size_t> byId;
  TextMap aliases;                   // name key -> school id
  TextMap byName;                    // normal name -> id, or kAmbiguous
  std::vector<std::string> normals;  // each school's normal name
  // For suggestions: each school's bigrams, and the schools that have each bigram. Made on the
  // first call for suggestions: the pages that only match never pay for them.
  std::once_flag gramsMade;
  std::vector<std::vector<std::uint64_t>> grams;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> postings;

  void makeGrams() {
    std::call_once(gramsMade, [this] {
      grams.reserve(normals.size());
      for (std::size_t i = 0; i < normals.size(); ++i) {
        grams.push_back(bigramsOf(normals[i]));
        for (const auto gram : grams.back()) {
          postings[gram].push_back(static_cast<std::uint32_t>(i));
        }
      }
    });
  }
};

SchoolMatcher::SchoolMatcher(std::span<const RosterSchool> roster,
                             std::span<const SchoolAlias> aliases, NameRules rules) {
  auto index = std::make_shared<Index>();
  index->rules = rules;
  index->roster.assign(roster.begin(), roster.end());
  index->normals.reserve(roster.size());
  for (std::size_t i = 0; i < roster.size(); ++i) {
    index->byId.emplace(roster[i].id, i);
    index->normals.push_back(normalizeSchoolName(roster[i].name, rules));
    const auto [it, added] = index->byName.emplace(index->normals.back(), roster[i].id);
    if (!added) {
      it->second = kAmbiguous;
    }
  }
  for (const auto& alias : aliases) {
    if (index->byId.contains(alias.schoolId)) {
      index->aliases.insert_or_assign(alias.nameKey, alias.schoolId);
    }
  }
  index_ = std::move(index);
}

std::optional<std::int64_t> SchoolMatcher::match(std::string_view reportedName) const {
  // The alias key, and from it the roster's form: normalised once, and not copied at all when the
  // name is normal already.
  std::string normalised;
  std::string_view key = reportedName;
  if (!isAlreadyNormal(reportedName)) {
    normalised = normalizeSchoolName(reportedName);
    key = normalised;
  }
  const auto alias = index_->aliases.find(key);
  if (alias != index_->aliases.end()) {
    return alias->second;
  }
  if (index_->rules.ignoreTrailingBracket) {
    key = withoutTrailingBracket(key);
  }
  const auto named = index_->byName.find(key);
  if (named == index_->byName.end() || named->second == kAmbiguous) {
    return std::nullopt;
  }
  return named->second;
}

std::vector<std::int64_t> SchoolMatcher::closest(std::string_view reportedName,
                                                 std::size_t max) const {
  if (max == 0 || index_->roster.empty()) {
    return {};
  }
  index_->makeGrams();
  const Index& index = *index_;
  const auto grams = bigramsOf(normalizeSchoolName(reportedName, index.rules));
  // Candidates come from the query's rarer bigrams: one such as "中学" lists most of a roster and
  // would make every query walk all of it. When every bigram is that common, the rarest one.
  const std::size_t common = std::max<std::size_t>(256, index.roster.size() / 20);
  std::vector<const std::vector<std::uint32_t>*> lists;
  for (const auto gram : grams) {
    const auto it = index.postings.find(gram);
    if (it != index.postings.end()) {
      lists.push_back(&it->second);
    }
  }
  if (lists.empty()) {
    return {};
  }
  std::sort(lists.begin(), lists.end(), [](auto* a, auto* b) { return a->size() < b->size(); });
  std::vector<std::uint32_t> candidates;
  std::vector<bool> seen(index.roster.size());
  for (const auto* list : lists) {
    if (!candidates.empty() && list->size() > common) {
      break;
    }
    for (const auto school : *list) {
      if (!seen[school]) {
        seen[school] = true;
        candidates.push_back(school);
      }
    }
  }

  // Dice's coefficient over the bigrams, as shared * 2 / total kept exact by comparing products.
  struct Scored {
    std::size_t shared;
    std::size_t total;
    std::uint32_t school;
  };
  std::vector<Scored> scored;
  scored.reserve(candidates.size());
  for (const auto school : candidates) {
    const auto& theirs = index.grams[school];
    scored.push_back({sharedCount(grams, theirs), grams.size() + theirs.size(), school});
  }
  const auto better = [&index](const Scored& a, const Scored& b) {
    const std::size_t left = a.shared * b.total;
    const std::size_t right = b.shared * a.total;
    if (left != right) {
      return left > right;
    }
    return index.roster[a.school].id < index.roster[b.school].id;
  };
  const std::size_t count = std::min(max, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(count),
                    scored.end(), better);
  std::vector<std::int64_t> ids;
  ids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    ids.push_back(index.roster[scored[i].school].id);
  }
  return ids;
}

const RosterSchool* SchoolMatcher::school(std::int64_t id) const {
  const auto it = index_->byId.find(id);
  return it == index_->byId.end() ? nullptr : &index_->roster[it->second];
}

}  // namespace netcheck
