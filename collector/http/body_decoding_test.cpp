/*
 * Encodes a report with zlib and Brotli here and runs it back through decodeBody. It checks the
 * outcome for each encoding and for input that is altered, truncated, extended, empty,
 * uncompressed but labelled compressed, or stacked encodings. It also checks a compressed body
 * whose decoded size far exceeds the limit.
 */
#include "collector/http/body_decoding.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

namespace netcheck {
namespace {

// windowBits 15 + 16 writes gzip, 15 alone zlib.
std::string deflateText(const std::string& text, int windowBits) {
  z_stream stream{};
  // Maximum compression with memLevel 8; windowBits picks gzip or zlib framing as described above.
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives an upper bound on the output, so one Z_FINISH call completes the stream,
  // and the string is then trimmed to total_out.
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string brotliText(const std::string& text, int quality = BROTLI_DEFAULT_QUALITY) {
  // size goes in as the buffer's capacity and comes back as the bytes written, which the string is
  // then trimmed to.
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE,
                                    text.size(), reinterpret_cast<const std::uint8_t*>(text.data()),
                                    &size, reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(BodyDecoding, EachEncodingAndEachFault) {
  // The run of 5000 identical bytes compresses well, and the Chinese school name puts multi-byte
  // UTF-8 into the body.
  const std::string report = R"({"school":"第一中学","routes":")" + std::string(5000, 'r') + "\"}";
  const std::string gzip = deflateText(report, 15 + 16);
  const std::string zlib = deflateText(report, 15);
  const std::string brotli = brotliText(report);
  std::string flipped = gzip;
  // XOR with 0x55 alters a byte in the middle of the compressed data, which inflate is expected to
  // reject as corrupt.
  flipped[gzip.size() / 2] = static_cast<char>(flipped[gzip.size() / 2] ^ 0x55);
  const struct {
    std::string_view encoding;
    std::string raw;
    BodyDecoding outcome;
  } cases[] = {
      {"", report, BodyDecoding::kOk},
      {"identity", report, BodyDecoding::kOk},
      {"gzip", gzip, BodyDecoding::kOk},
      {" GZip ", gzip, BodyDecoding::kOk},
      {"deflate", zlib, BodyDecoding::kOk},
      {"br", brotli, BodyDecoding::kOk},
      {"gzip", flipped, BodyDecoding::kCorrupt},
      {"gzip", gzip.substr(0, gzip.size() - 9), BodyDecoding::kCorrupt},  // cut short
      {"gzip", gzip + "xx", BodyDecoding::kCorrupt},                      // bytes after the end
      {"gzip", "", BodyDecoding::kCorrupt},
      {"gzip", report, BodyDecoding::kCorrupt},
      {"br", brotli.substr(0, brotli.size() - 3), BodyDecoding::kCorrupt},
      {"br", brotli + "x", BodyDecoding::kCorrupt},
      {"br", report, BodyDecoding::kCorrupt},
      {"compress", report, BodyDecoding::kUnsupported},
      {"gzip, br", gzip, BodyDecoding::kUnsupported},
  };
  for (const auto& c : cases) {
    // The 1 MiB limit is far above the report's size, so only encoding faults can fail these
    // cases.
    const auto decoded = decodeBody(c.encoding, c.raw, 1 << 20);
    EXPECT_EQ(decoded.outcome, c.outcome) << "'" << c.encoding << "' " << c.raw.size();
    if (c.outcome == BodyDecoding::kOk) {
      EXPECT_EQ(decoded.body, report) << c.encoding;
    }
  }
}

TEST(BodyDecoding, ABombStopsAtTheLimit) {
  // 16 MiB of zeros packs to a few KiB, a ratio well over 100 to 1.
  const std::string zeros(std::size_t{16} << 20, '\0');  // 16 MiB of zeros: a few KiB packed
  const std::size_t limit = std::size_t{1} << 20;
  for (const auto& [encoding, raw] :
       {std::pair<std::string, std::string>{"gzip", deflateText(zeros, 15 + 16)},
        {"br", brotliText(zeros, 4)}}) {
    // The compressed form must stay under 128 KiB, so that the limit is what stops it, not the
    // input's size.
    ASSERT_LT(raw.size(), std::size_t{1} << 17) << encoding;
    EXPECT_EQ(decodeBody(encoding, raw, limit).outcome, BodyDecoding::kTooLarge) << encoding;
    // A limit exactly equal to the decoded size lets the whole 16 MiB through.
    EXPECT_EQ(decodeBody(encoding, raw, zeros.size()).body.size(), zeros.size()) << encoding;
  }
  // For identity one byte over the limit is refused, while exactly the limit passes.
  EXPECT_EQ(decodeBody("", std::string(limit + 1, 'x'), limit).outcome, BodyDecoding::kTooLarge);
  EXPECT_EQ(decodeBody("", std::string(limit, 'x'), limit).outcome, BodyDecoding::kOk);
}

}  // namespace
}  // namespace netcheck
