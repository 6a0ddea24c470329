#include "agent/collection_client/http_transfer.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

TEST(ParseStatusCode, Table) {
  const struct {
    std::string_view line;
    long code;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200},
      {"HTTP/2 204 \r\n", 204},
      {"HTTP/1.1 404\r\n", 404},
      {"HTTP/1.0 500\n", 500},
      {"HTTP/1.1 302   \r\n", 302},  // trailing spaces
      {"HTTP/1.1 418", 418},         // no CRLF: the bytes end right after the code
      {"HTTP/1.1 \r\n", 0},          // no digits
      {"HTTP/1.1", 0},               // no blank at all
      {"HTTP/1.1 OK 200\r\n", 0},
      {"HTTP/1.1 -200 OK\r\n", 0},
      {"HTTP/1.1 99999999999999999999999 OK\r\n", 0},  // overflow
      {"HTTP/1.1 2000 OK\r\n", 0},                     // four digits
      {"HTTP/1.1 20 OK\r\n", 0},
      {"HTTP/1.1 200x\r\n", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseStatusCode(c.line), c.code) << c.line;
  }
}

// The parser reads only the span it is given: a line cut out of a larger buffer whose next
// bytes are more digits still gives the code of the span.
TEST(ParseStatusCode, ReadsOnlyTheSpan) {
  const std::string buffer = "HTTP/1.1 2001234";
  EXPECT_EQ(parseStatusCode(std::string_view(buffer).substr(0, 12)), 200);
}

}  // namespace
}  // namespace netcheck
