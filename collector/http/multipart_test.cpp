/*
 * Tests multipartBoundary and parseMultipart with tables that pair an input with its expected
 * result, nullopt standing for refusal. A loop compares each pair and prints the input when one
 * differs. The `parts` helper copies parsed parts into a comparable Field, so whole vectors are
 * compared with ==. The last test builds bodies at and just past kMaxMultipartParts and
 * kMaxMultipartHeaderBytes to pin both bounds.
 */
#include "collector/http/multipart.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

TEST(MultipartBoundary, TakesOneValidBoundaryFromAFormDataType) {
  // Seventy characters is the longest boundary accepted; appending one more 'b' makes 71, which
  // must be refused.
  const std::string seventy(70, 'b');
  const struct {
    std::string contentType;
    std::optional<std::string> boundary;
  } cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryA1b2", "----WebKitFormBoundaryA1b2"},
      {"Multipart/Form-Data;BOUNDARY=\"a b:c\"", "a b:c"},  // quoted: may hold a space
      {"multipart/form-data; charset=utf-8; boundary=x", "x"},
      {"multipart/form-data; boundary=\"q\\\"\"", std::nullopt},  // '"' is no boundary char
      {"multipart/form-data; boundary=" + seventy, seventy},
      {"multipart/form-data; boundary=" + seventy + "b", std::nullopt},  // 71
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"ends \"", std::nullopt},
      {"multipart/form-data; boundary=\"open", std::nullopt},
      {"multipart/form-data; boundary=a{b", std::nullopt},  // '{' ends the token: trailing junk
      {"multipart/form-data", std::nullopt},
      {"multipart/mixed; boundary=x", std::nullopt},
      {"application/x-www-form-urlencoded", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(multipartBoundary(c.contentType), c.boundary) << c.contentType;
  }
}

// Mirrors MultipartPart field for field, adding the defaulted == that MultipartPart lacks, so
// EXPECT_EQ can compare whole optional vectors.
struct Field {
  std::string name;
  std::optional<std::string> filename;
  std::string contentType;
  std::string body;
  bool operator==(const Field&) const = default;
};

// The default Content-Type carries boundary XX, so every body delimits with "--XX"; a refused body
// maps to nullopt and compares directly with an expected refusal.
std::optional<std::vector<Field>> parts(
    std::string_view body, std::string_view type = "multipart/form-data; boundary=XX") {
  auto parsed = parseMultipart(type, body);
  if (!parsed) {
    return std::nullopt;
  }
  std::vector<Field> out;
  for (auto& p : *parsed) {
    out.push_back({p.name, p.filename, p.contentType, p.body});
  }
  return out;
}

TEST(Multipart, ReadsPartsAsBrowsersSendThem) {
  using Fields = std::vector<Field>;
  using namespace std::string_literals;
  // File bytes: line breaks, dashes and a NUL, but never the delimiter itself.
  const std::string binary = "学校,区县\r\n--X,y\r\n\r\n--X\0\xff"s;
  const struct {
    std::string body;
    std::optional<Fields> expected;
  } cases[] = {
      {"--XX\r\nContent-Disposition: form-data; name=\"csrf\"\r\n\r\nabc\r\n"
       "--XX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"名单.csv\"\r\n"
       "Content-Type: text/csv\r\n\r\n" +
           binary + "\r\n--XX--\r\n",
       Fields{{"csrf", std::nullopt, "", "abc"}, {"file", "名单.csv", "text/csv", binary}}},
      // A preamble, transport padding, a quoted ';', a file input left empty, an epilogue.
      {"ignored\r\n--XX  \r\ncontent-disposition: form-data; name=\"a;b\"; filename=\"\"\r\n\r\n"
       "\r\n--XX--epilogue",
       Fields{{"a;b", "", "", ""}}},
      // Browsers write '"' as %22 and leave a backslash alone.
      {"--XX\r\nContent-Disposition: form-data; name=f; filename=\"a%22b\\\"\r\n\r\nx\r\n--XX--",
       Fields{{"f", "a%22b\\", "", "x"}}},
      {"--XX--", Fields{}},
      {"", std::nullopt},
      {"--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end", std::nullopt},
      {"--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--XX", std::nullopt},
      {"--XX\r\nContent-Disposition: form-data; name=\"a\"\r\nx\r\n--XX--", std::nullopt},
      {"--XX\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--XX--", std::nullopt},
      {"--XX\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nx\r\n--XX--", std::nullopt},
      {"--XX\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--XX--", std::nullopt},
      {"--XX\r\nContent-Type: text/plain\r\n\r\nx\r\n--XX--", std::nullopt},
      {"--XX\r\n\r\nx\r\n--XX--", std::nullopt},
      {"--XX\r\nno colon\r\n\r\nx\r\n--XX--", std::nullopt},
      {"--XXjunk\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--XX--", std::nullopt},
  };
  // The refusals in the table cover, in turn: an empty body, a missing closing delimiter, a
  // delimiter without its closing "--", no blank line after the headers, a disposition other than
  // form-data, no name, an unterminated quote, no Content-Disposition at all, an empty header
  // block, a header line without a colon, and junk after a delimiter.
  for (const auto& c : cases) {
    EXPECT_EQ(parts(c.body), c.expected) << c.body;
  }
  // A body that parses on its own is still refused when the Content-Type is not
  // multipart/form-data.
  EXPECT_EQ(parts("--XX--", "text/plain"), std::nullopt);
}

TEST(Multipart, BoundsThePartsAndTheirHeaders) {
  // Each part has its disposition line, about 40 bytes, plus "X-Pad: " and headerPadding bytes, so
  // headerPadding controls how close the part's headers come to the limit.
  auto body = [](std::size_t count, std::size_t headerPadding) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      out += "--XX\r\nContent-Disposition: form-data; name=\"p\"\r\nX-Pad: " +
             std::string(headerPadding, 'x') + "\r\n\r\nv\r\n";
    }
    return out + "--XX--\r\n";
  };
  EXPECT_EQ(parts(body(kMaxMultipartParts, 0))->size(), kMaxMultipartParts);
  EXPECT_EQ(parts(body(kMaxMultipartParts + 1, 0)), std::nullopt);
  // Padding of the limit minus 100 leaves room for the roughly 47 other header bytes and the line
  // breaks, so the part is accepted; padding equal to the limit alone pushes the headers past it.
  EXPECT_TRUE(parts(body(1, kMaxMultipartHeaderBytes - 100)));
  EXPECT_EQ(parts(body(1, kMaxMultipartHeaderBytes)), std::nullopt);
}

}  // namespace
}  // namespace netcheck
