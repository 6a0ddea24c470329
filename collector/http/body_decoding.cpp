/*
 * Undoes a request's Content-Encoding. decodeBody normalises the header and dispatches: identity
 * is only checked for size, gzip, x-gzip and deflate go through zlib, and br through the Brotli
 * stream decoder. Both decoders fill a fixed 16 KiB buffer and check the running total against
 * maxBytes before each append, so output never grows past the limit. Both treat truncated input
 * and trailing bytes as corrupt, and unique_ptr deleters release decoder state on every return
 * path.
 */
#include "collector/http/body_decoding.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <array>
#include <memory>

#include "common/text/ascii.h"

namespace netcheck {
namespace {

constexpr std::size_t kStep = 16384;

// inflateEnd frees zlib's internal state before the struct itself is deleted; it is only reached
// after inflateInit2 succeeded, which is why a failed init just deletes the struct.
struct InflateEnd {
  void operator()(z_stream* stream) const {
    inflateEnd(stream);
    delete stream;
  }
};

DecodedBody inflateBody(const std::string& raw, std::size_t maxBytes) {
  auto* fresh = new z_stream{};
  // 15 window bits, +32: the header (gzip or zlib) is detected.
  if (inflateInit2(fresh, 15 + 32) != Z_OK) {
    delete fresh;
    return {BodyDecoding::kCorrupt, {}};
  }
  const std::unique_ptr<z_stream, InflateEnd> stream(fresh);
  DecodedBody out;
  // zlib's next_in is not const-qualified, hence the const_cast; inflate only reads through it.
  stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  stream->avail_in = static_cast<uInt>(raw.size());
  std::array<char, kStep> buffer{};
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    stream->next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream->avail_out = static_cast<uInt>(buffer.size());
    status = inflate(stream.get(), Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) {
      return {BodyDecoding::kCorrupt, {}};
    }
    const std::size_t produced = buffer.size() - stream->avail_out;
    // The check comes before the append. With a 1 MiB limit (1,048,576), 1,040,000 bytes already
    // held and a full 16,384-byte chunk, the total is 1,056,384, so kTooLarge is returned and
    // nothing is added.
    if (out.body.size() + produced > maxBytes) {
      return {BodyDecoding::kTooLarge, {}};
    }
    out.body.append(buffer.data(), produced);
    // Z_OK with no output and no input left means inflate is waiting for bytes that will never
    // come, so the stream was cut short.
    if (status == Z_OK && produced == 0 && stream->avail_in == 0) {
      return {BodyDecoding::kCorrupt, {}};  // the stream ends early
    }
  }
  // Input left after Z_STREAM_END means trailing bytes, as in a gzip stream followed by "xx".
  if (stream->avail_in != 0) {
    return {BodyDecoding::kCorrupt, {}};  // bytes after the end of the stream
  }
  return out;
}

struct BrotliEnd {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

DecodedBody unbrotliBody(const std::string& raw, std::size_t maxBytes) {
  const std::unique_ptr<BrotliDecoderState, BrotliEnd> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) {
    return {BodyDecoding::kCorrupt, {}};
  }
  DecodedBody out;
  const auto* next = reinterpret_cast<const std::uint8_t*>(raw.data());
  std::size_t available = raw.size();
  std::array<std::uint8_t, kStep> buffer{};
  for (;;) {
    std::uint8_t* outNext = buffer.data();
    std::size_t outAvailable = buffer.size();
    const auto result = BrotliDecoderDecompressStream(state.get(), &available, &next, &outAvailable,
                                                      &outNext, nullptr);
    const std::size_t produced = buffer.size() - outAvailable;
    if (out.body.size() + produced > maxBytes) {
      return {BodyDecoding::kTooLarge, {}};
    }
    out.body.append(reinterpret_cast<const char*>(buffer.data()), produced);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Success with input still left means trailing bytes after the brotli stream.
      return available == 0 ? out : DecodedBody{BodyDecoding::kCorrupt, {}};
    }
    // The whole body is supplied at once, so NEEDS_MORE_INPUT means truncation; only a full output
    // buffer, NEEDS_MORE_OUTPUT, continues the loop.
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      return {BodyDecoding::kCorrupt, {}};  // an error, or the input ends early
    }
  }
}

}  // namespace

DecodedBody decodeBody(std::string_view encoding, std::string raw, std::size_t maxBytes) {
  // " GZip " becomes "gzip". A list of codings such as "gzip, br" matches nothing and is
  // unsupported.
  const std::string coding = asciiLower(trimAsciiSpace(encoding));
  if (coding.empty() || coding == "identity") {
    // The limit is inclusive: a body of exactly maxBytes is accepted.
    if (raw.size() > maxBytes) {
      return {BodyDecoding::kTooLarge, {}};
    }
    return {BodyDecoding::kOk, std::move(raw)};
  }
  if (coding == "gzip" || coding == "x-gzip" || coding == "deflate") {
    return inflateBody(raw, maxBytes);
  }
  if (coding == "br") {
    return unbrotliBody(raw, maxBytes);
  }
  return {BodyDecoding::kUnsupported, {}};
}

}  // namespace netcheck
