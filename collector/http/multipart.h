#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

// At most this many parts are read from one multipart body; a body with more is refused whole.
inline constexpr std::size_t kMaxMultipartParts = 32;
// A part's header lines together; a part with more is refused with its body.
inline constexpr std::size_t kMaxMultipartHeaderBytes = std::size_t{8} * 1024;

// One field of a multipart/form-data body.
struct MultipartPart {
  std::string name;                     // the Content-Disposition's name
  std::optional<std::string> filename;  // set for a file input (maybe empty: no file chosen)
  std::string contentType;              // as sent; empty when the part has none
  std::string body;                     // the bytes as sent, never decoded
};

// The boundary of a "multipart/form-data" Content-Type, quoted or not: 1 to 70 of the characters
// RFC 2046 allows, not ending in a space. Nothing for another type or a missing or invalid
// boundary.
std::optional<std::string> multipartBoundary(std::string_view contentType);

// The parts of a multipart/form-data body, in their order. Each part needs a Content-Disposition
// of form-data with a name; names and file names are taken as browsers send them (quoted, with
// '"', CR and LF percent-encoded, no backslash escapes). Nothing when the Content-Type has no
// valid boundary, a delimiter or the closing delimiter is missing, a part's headers are malformed
// or too long, or there are more than kMaxMultipartParts parts.
std::optional<std::vector<MultipartPart>> parseMultipart(std::string_view contentType,
                                                         std::string_view body);

// The first part named `name`; null when there is none.
const MultipartPart* findPart(const std::vector<MultipartPart>& parts, std::string_view name);

}  // namespace netcheck
