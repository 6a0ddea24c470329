#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace netcheck {

enum class BodyDecoding {
  kOk,           // `body` holds the decoded bytes
  kUnsupported,  // a Content-Encoding other than identity, gzip, deflate or br
  kCorrupt,      // the bytes are not what the encoding says, or end early
  kTooLarge,     // decoding would give more than the limit
};

struct DecodedBody {
  BodyDecoding outcome = BodyDecoding::kOk;
  std::string body;
};

// Undoes the Content-Encoding of a request body. `encoding` is the header's value (case and
// surrounding spaces do not matter; empty or "identity" leaves the body as it is); "gzip" and
// "deflate" accept a gzip or zlib stream, "br" brotli. Decoding stops as soon as the output would
// pass `maxBytes`, so a small compressed body cannot make the server hold a large one.
DecodedBody decodeBody(std::string_view encoding, std::string raw, std::size_t maxBytes);

}  // namespace netcheck
