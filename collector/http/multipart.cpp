/*
 * Parses multipart/form-data bodies held in memory. multipartBoundary reads the boundary from a
 * Content-Type with parseTyped and checks its length and characters. parseMultipart walks the body
 * from one delimiter to the next, reads each part's header lines with readPartHeaders, and copies
 * the content between the delimiters into MultipartPart values. Any malformed piece makes the
 * whole parse give nothing rather than a partial list, and both the number of parts and the size
 * of each part's header block are bounded.
 */
#include "collector/http/multipart.h"

#include <utility>

#include "common/text/ascii.h"

namespace netcheck {
namespace {

// The longest boundary accepted; a longer one makes multipartBoundary() give nothing.
constexpr std::size_t kMaxBoundary = 70;

using Parameters = std::vector<std::pair<std::string, std::string>>;

struct Typed {
  std::string type;       // lower case
  Parameters parameters;  // names in lower case
};

// Visible ASCII other than the separators; '/' is among them, so callers that allow it test for it
// themselves.
bool tokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 32 && u < 127 &&
         std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

void skipSpace(std::string_view text, std::size_t& at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
    ++at;
  }
}

// "type; name=value; name="quoted value"" as its type and parameters. With `quotedPairs` a
// backslash in a quoted value escapes the next character (as HTTP headers write them); without,
// it is an ordinary character (as browsers write a part's file name). Nothing when malformed.
std::optional<Typed> parseTyped(std::string_view text, bool quotedPairs) {
  Typed out;
  std::size_t at = 0;
  skipSpace(text, at);
  const std::size_t typeStart = at;
  // '/' is allowed only in the type, so "multipart/form-data" reads as one lower-cased type.
  while (at < text.size() && (tokenChar(text[at]) || text[at] == '/')) {
    ++at;
  }
  if (at == typeStart) {
    return std::nullopt;
  }
  out.type = asciiLower(text.substr(typeStart, at - typeStart));
  // Each round reads one "; name=value" and returns as soon as the text ends after a complete
  // parameter.
  while (true) {
    skipSpace(text, at);
    if (at == text.size()) {
      return out;
    }
    if (text[at] != ';') {
      return std::nullopt;
    }
    ++at;
    skipSpace(text, at);
    if (at == text.size()) {
      return out;  // a trailing ';' is tolerated
    }
    const std::size_t nameStart = at;
    while (at < text.size() && tokenChar(text[at])) {
      ++at;
    }
    // A parameter without '=', such as "b" in "a; b", is malformed rather than a bare flag.
    if (at == nameStart || at == text.size() || text[at] != '=') {
      return std::nullopt;
    }
    std::string name = asciiLower(text.substr(nameStart, at - nameStart));
    ++at;
    std::string value;
    if (at < text.size() && text[at] == '"') {
      ++at;
      while (at < text.size() && text[at] != '"') {
        // With quotedPairs, "a\"b" gives a"b; without it, the backslash is kept and that quote
        // ends the value.
        if (quotedPairs && text[at] == '\\' && at + 1 < text.size()) {
          ++at;
        }
        value += text[at++];
      }
      if (at == text.size()) {
        return std::nullopt;  // unterminated
      }
      ++at;
    } else {
      const std::size_t valueStart = at;
      while (at < text.size() && tokenChar(text[at])) {
        ++at;
      }
      if (at == valueStart) {
        return std::nullopt;
      }
      value = std::string(text.substr(valueStart, at - valueStart));
    }
    out.parameters.emplace_back(std::move(name), std::move(value));
  }
}

// The first parameter of that name; stored names are lower case, so `name` must be given in lower
// case too.
const std::string* parameter(const Parameters& parameters, std::string_view name) {
  for (const auto& [key, value] : parameters) {
    if (key == name) {
      return &value;
    }
  }
  return nullptr;
}

// Letters, digits and the listed punctuation, space included.
bool boundaryChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// The part's name, file name and type from its header lines; false when they are malformed or
// it has no form-data disposition with a name.
bool readPartHeaders(std::string_view headers, MultipartPart& part) {
  bool named = false;
  std::size_t start = 0;
  while (start < headers.size()) {
    // Lines are split at CRLF, and the last line needs none.
    const std::size_t end = std::min(headers.find("\r\n", start), headers.size());
    const std::string_view line = headers.substr(start, end - start);
    start = end + 2;
    const std::size_t colon = line.find(':');
    // A line with no name before its colon, or one that starts with a space as a folded
    // continuation would, fails the whole part.
    if (colon == std::string_view::npos || colon == 0 || !tokenChar(line[0])) {
      return false;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimAsciiSpace(line.substr(colon + 1));
    if (asciiIEquals(name, "Content-Disposition")) {
      const auto typed = parseTyped(value, false);
      // A second Content-Disposition in one part is refused rather than overriding the first.
      if (named || !typed || typed->type != "form-data") {
        return false;
      }
      const std::string* fieldName = parameter(typed->parameters, "name");
      if (fieldName == nullptr) {
        return false;
      }
      part.name = *fieldName;
      if (const std::string* file = parameter(typed->parameters, "filename")) {
        part.filename = *file;
      }
      named = true;
    } else if (asciiIEquals(name, "Content-Type")) {
      // Kept as sent, untrimmed inside; when there are several, the last one wins.
      part.contentType = std::string(value);
    }
  }
  return named;
}

}  // namespace

std::optional<std::string> multipartBoundary(std::string_view contentType) {
  // Backslash escapes are honoured here, as they are in HTTP headers.
  const auto typed = parseTyped(contentType, true);
  if (!typed || typed->type != "multipart/form-data") {
    return std::nullopt;
  }
  const std::string* boundary = parameter(typed->parameters, "boundary");
  // A boundary ending in a space is refused, as is an empty or overlong one.
  if (boundary == nullptr || boundary->empty() || boundary->size() > kMaxBoundary ||
      boundary->back() == ' ') {
    return std::nullopt;
  }
  for (const char c : *boundary) {
    if (!boundaryChar(c)) {
      return std::nullopt;
    }
  }
  return *boundary;
}

std::optional<std::vector<MultipartPart>> parseMultipart(std::string_view contentType,
                                                         std::string_view body) {
  const auto boundary = multipartBoundary(contentType);
  if (!boundary) {
    return std::nullopt;
  }
  // The CRLF before "--boundary" belongs to the delimiter, so it is never part of a part's
  // content.
  const std::string delimiter = "\r\n--" + *boundary;
  // The first delimiter may open the body without the line break before it; what comes before
  // it (the preamble) is ignored.
  std::size_t at = 0;
  // For the boundary "xyz", a body starting "--xyz" begins at 0; otherwise the first "\r\n--xyz"
  // is searched for and `at` moves past its CRLF, so both cases point at "--xyz".
  if (!body.starts_with(std::string_view(delimiter).substr(2))) {
    at = body.find(delimiter);
    if (at == std::string_view::npos) {
      return std::nullopt;
    }
    at += 2;
  }
  std::vector<MultipartPart> parts;
  while (true) {
    // Steps over "--boundary", that is, the delimiter without its CRLF.
    at += delimiter.size() - 2;
    if (body.substr(at, 2) == "--") {
      return parts;  // the closing delimiter; the epilogue is ignored
    }
    skipSpace(body, at);  // transport padding
    if (body.substr(at, 2) != "\r\n") {
      return std::nullopt;
    }
    at += 2;
    // A part without header lines has its blank line straight away, so its content starts two
    // bytes on.
    std::size_t contentStart = at + 2;
    std::string_view headers;
    if (body.substr(at, 2) != "\r\n") {
      const std::size_t headersEnd = body.find("\r\n\r\n", at);
      // The header block of one part may not exceed kMaxMultipartHeaderBytes, so a body without a
      // blank line cannot make it grow unbounded.
      if (headersEnd == std::string_view::npos || headersEnd - at > kMaxMultipartHeaderBytes) {
        return std::nullopt;
      }
      headers = body.substr(at, headersEnd - at);
      contentStart = headersEnd + 4;
    }
    const std::size_t next = body.find(delimiter, contentStart);
    // A body whose parts are not closed by a delimiter, or one with more than kMaxMultipartParts
    // parts, fails as a whole.
    if (next == std::string_view::npos || parts.size() == kMaxMultipartParts) {
      return std::nullopt;
    }
    MultipartPart part;
    if (!readPartHeaders(headers, part)) {
      return std::nullopt;
    }
    part.body = std::string(body.substr(contentStart, next - contentStart));
    parts.push_back(std::move(part));
    // next + 2 points at "--boundary" again, the same place the loop starts from.
    at = next + 2;
  }
}

// The first part whose name matches exactly; null when there is none.
const MultipartPart* findPart(const std::vector<MultipartPart>& parts, std::string_view name) {
  for (const auto& part : parts) {
    if (part.name == name) {
      return &part;
    }
  }
  return nullptr;
}

}  // namespace netcheck
