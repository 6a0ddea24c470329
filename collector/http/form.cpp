/*
 * Splits form bodies, query strings and Cookie headers into ordered name-value pairs through one
 * bounded splitter, and looks up a value by name. The splitter counts only the pieces its callback
 * accepts, so skipped pieces do not use up kMaxFormPairs, but reading stops once that many are
 * taken.
 */
#include "collector/http/form.h"

#include "common/text/ascii.h"
#include "common/text/percent.h"

namespace netcheck {
namespace {

// Calls `take(piece)` for each piece of `text` between separators, at most kMaxFormPairs times
// for non-empty pieces.
template <typename Take>
void forEachPiece(std::string_view text, char separator, Take take) {
  std::size_t taken = 0;
  // "a=1&&b" gives pieces "a=1", "" and "b", and the empty one is not counted; a trailing
  // separator leaves text empty, so no empty last piece is seen.
  while (!text.empty() && taken < kMaxFormPairs) {
    const auto end = text.find(separator);
    const std::string_view piece = text.substr(0, end);
    if (take(piece)) {
      ++taken;
    }
    // Needed for the last piece: npos + 1 wraps to 0, and remove_prefix(0) would repeat the same
    // piece forever.
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parseFormUrlEncoded(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  forEachPiece(body, '&', [&out](std::string_view piece) {
    if (piece.empty()) {
      return false;
    }
    const auto eq = piece.find('=');
    // With no '=', eq is npos, substr keeps the whole piece as the name and the value is empty:
    // "a" gives ("a", "").
    out.emplace_back(percentDecode(piece.substr(0, eq), PlusSign::kSpace),
                     eq == std::string_view::npos
                         ? std::string()
                         : percentDecode(piece.substr(eq + 1), PlusSign::kSpace));
    return true;
  });
  return out;
}

std::vector<std::pair<std::string, std::string>> parseCookieHeader(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  forEachPiece(header, ';', [&out](std::string_view piece) {
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      return false;
    }
    // The split is at the first '=', so " a = x=y " gives name "a" and value "x=y".
    const std::string_view name = trimAsciiSpace(piece.substr(0, eq));
    std::string_view value = trimAsciiSpace(piece.substr(eq + 1));
    if (name.empty()) {
      return false;
    }
    // Only one pair of quotes is removed, and a lone '"' is kept.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    out.emplace_back(std::string(name), std::string(value));
    return true;
  });
  return out;
}

std::string pairValue(const std::vector<std::pair<std::string, std::string>>& pairs,
                      std::string_view name) {
  for (const auto& [key, value] : pairs) {
    // Exact, case-sensitive match; among duplicates the first wins, and an empty result cannot
    // tell a missing name from an empty value.
    if (key == name) {
      return value;
    }
  }
  return {};
}

}  // namespace netcheck
