/*
 * Reads an upload body into string values for a fixed list of keys, and checks a parsed ClientData
 * against its size rules. parseBodyFields rejects invalid UTF-8 in the whole body first, then runs
 * a single-use Parser. Its parseBody walks the top-level object, decoding the values of known keys
 * with parseString and passing every other value to skipValue, which recurses through
 * skipContainer with one shared depth counter. Every fault goes through fail, which keeps only the
 * first message, so the reply names the earliest fault. checkFieldLimits runs separately, on the
 * record built from the values.
 */
#include "collector/ingest/submission.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/record/client_data.h"
#include "common/text/utf8.h"

namespace netcheck {
namespace {

// Recursive descent over a body already known to be valid UTF-8. Each method returns false with
// `error` set on the first fault.
class Parser {
 public:
  // The Parser keeps only views, so the body and the key list must outlive it; pos_, depth_ and
  // error_ are never reset, so each Parser reads one body.
  Parser(std::string_view text, std::span<const std::string_view> keys)
      : text_(text), keys_(keys) {}

  std::optional<std::vector<std::optional<std::string>>> parseBody() {
    skipSpace();
    if (!at('{')) {
      return fail("请求体必须是 JSON 对象");
    }
    // One slot per key, in the order of `keys`; a slot stays empty when its key never appears, and
    // parseRecord turns that into a missing-field error or a fallback.
    std::vector<std::optional<std::string>> out(keys_.size());
    ++pos_;
    // The top-level object counts as level 1, so skipContainer measures nesting under it against
    // kMaxJsonDepth: with 32, a value may hold 31 nested arrays.
    depth_ = 1;
    skipSpace();
    if (at('}')) {
      ++pos_;
    } else {
      for (;;) {
        std::string key;
        skipSpace();
        if (!at('"')) {
          return fail("请求体不是有效的 JSON");
        }
        if (!parseString(key)) {
          return std::nullopt;
        }
        skipSpace();
        if (!at(':')) {
          return fail("请求体不是有效的 JSON");
        }
        ++pos_;
        skipSpace();
        std::optional<std::size_t> index;
        for (std::size_t i = 0; i < keys_.size(); ++i) {
          if (key == keys_[i]) {
            index = i;
          }
        }
        if (index) {
          // Only known keys are checked for repeats; a repeated unknown key is skipped each time
          // without complaint.
          if (out[*index]) {
            return fail("字段重复: " + key);
          }
          // The slot is marked present before the value is checked, which does no harm because a
          // non-string value ends the parse.
          std::string& value = out[*index].emplace();
          if (!at('"')) {
            // Still reject malformed JSON first, so the message names the real fault.
            if (!skipValue()) {
              return std::nullopt;
            }
            return fail("字段必须是字符串: " + key);
          }
          if (!parseString(value)) {
            return std::nullopt;
          }
        } else if (!skipValue()) {
          return std::nullopt;
        }
        skipSpace();
        if (at(',')) {
          ++pos_;
          continue;
        }
        if (at('}')) {
          ++pos_;
          break;
        }
        return fail("请求体不是有效的 JSON");
      }
    }
    skipSpace();
    // Anything after the closing brace other than white space refuses the body, such as a second
    // object in fullBody() + "{}".
    if (pos_ != text_.size()) {
      return fail("请求体在 JSON 对象之后还有内容");
    }
    return out;
  }

  const std::string& error() const { return error_; }

 private:
  // Only the first message is kept: when a nested call has already failed, the callers' own fail
  // calls leave error_ unchanged. Returning nullopt lets parseBody write `return fail(...)`.
  std::nullopt_t fail(std::string message) {
    if (error_.empty()) {
      error_ = std::move(message);
    }
    return std::nullopt;
  }
  bool failed(std::string message) {
    fail(std::move(message));
    return false;
  }

  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  void skipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool readHex4(std::uint32_t& value) {
    if (text_.size() - pos_ < 4) {
      return failed("请求体含有无效的转义序列");
    }
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexDigitValue(text_[pos_++]);
      if (digit < 0) {
        return failed("请求体含有无效的转义序列");
      }
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // At the opening quotation mark; leaves pos_ after the closing one.
  bool parseString(std::string& out) {
    out.clear();
    ++pos_;
    for (;;) {
      if (pos_ >= text_.size()) {
        return failed("请求体不是有效的 JSON");
      }
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      // JSON forbids raw bytes below 0x20 inside strings; 0x7F and everything above pass, the
      // UTF-8 having been checked already.
      if (static_cast<unsigned char>(c) < 0x20) {
        return failed("请求体的字符串中含有未转义的控制字符");
      }
      if (c != '\\') {
        // The plain run up to the next quotation mark, escape or control character, at once:
        // a report is mostly its routing table, kilobytes without an escape.
        const std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\\' &&
               static_cast<unsigned char>(text_[pos_]) >= 0x20) {
          ++pos_;
        }
        out.append(text_.data() + start, pos_ - start);
        continue;
      }
      ++pos_;
      if (pos_ >= text_.size()) {
        return failed("请求体不是有效的 JSON");
      }
      const char e = text_[pos_++];
      if (const auto simple = jsonShortEscape(e)) {
        out.push_back(*simple);
        continue;
      }
      switch (e) {
        case 'u': {
          std::uint32_t unit = 0;
          if (!readHex4(unit)) {
            return false;
          }
          char32_t cp = unit;
          if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            const std::size_t save = pos_;
            pos_ += 2;
            std::uint32_t low = 0;
            if (!readHex4(low)) {
              return false;
            }
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;  // the next escape is read on its own
            }
          }
          // A lone surrogate and U+0000 both become U+FFFD, so every decoded string stays valid
          // UTF-8 without NUL.
          if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0) {
            cp = 0xFFFD;
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          return failed("请求体含有无效的转义序列");
      }
    }
  }

  bool skipLiteral(std::string_view word) {
    // substr stops at the end of the text, so a truncated word such as "tru" is shorter than
    // `word` and compares unequal.
    if (text_.substr(pos_, word.size()) != word) {
      return failed("请求体不是有效的 JSON");
    }
    pos_ += word.size();
    return true;
  }

  // Follows the JSON number grammar. Any character that begins no other value lands here and fails
  // with zero integer digits, as do a lone "-" and a leading zero such as "01".
  bool skipNumber() {
    const std::size_t start = pos_;
    if (at('-')) {
      ++pos_;
    }
    auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
        ++pos_;
      }
      return pos_ - from;
    };
    const std::size_t intStart = pos_;
    const std::size_t intDigits = digits();
    if (intDigits == 0 || (intDigits > 1 && text_[intStart] == '0')) {
      return failed("请求体不是有效的 JSON");
    }
    if (at('.')) {
      ++pos_;
      if (digits() == 0) {
        return failed("请求体不是有效的 JSON");
      }
    }
    if (at('e') || at('E')) {
      ++pos_;
      if (at('+') || at('-')) {
        ++pos_;
      }
      if (digits() == 0) {
        return failed("请求体不是有效的 JSON");
      }
    }
    return pos_ > start;
  }

  // Any JSON value, checked for syntax and depth and thrown away.
  bool skipValue() {
    skipSpace();
    if (pos_ >= text_.size()) {
      return failed("请求体不是有效的 JSON");
    }
    // Holds a skipped string value, which is decoded and checked like a field's value and then
    // discarded.
    std::string scratch;
    switch (text_[pos_]) {
      case '"':
        return parseString(scratch);
      case 't':
        return skipLiteral("true");
      case 'f':
        return skipLiteral("false");
      case 'n':
        return skipLiteral("null");
      case '[':
      case '{':
        return skipContainer();
      default:
        return skipNumber();
    }
  }

  bool skipContainer() {
    const bool object = text_[pos_] == '{';
    const char close = object ? '}' : ']';
    // The depth is raised before the bracket is consumed, so the 33rd level refuses the body; each
    // successful close lowers it again.
    if (++depth_ > kMaxJsonDepth) {
      return failed("请求体的 JSON 嵌套过深");
    }
    ++pos_;
    skipSpace();
    if (at(close)) {
      ++pos_;
      --depth_;
      return true;
    }
    for (;;) {
      skipSpace();
      // Keys of nested objects are decoded only for their syntax; repeats are not checked.
      if (object) {
        std::string key;
        if (!at('"')) {
          return failed("请求体不是有效的 JSON");
        }
        if (!parseString(key)) {
          return false;
        }
        skipSpace();
        if (!at(':')) {
          return failed("请求体不是有效的 JSON");
        }
        ++pos_;
      }
      if (!skipValue()) {
        return false;
      }
      skipSpace();
      if (at(',')) {
        ++pos_;
        continue;
      }
      if (at(close)) {
        ++pos_;
        --depth_;
        return true;
      }
      return failed("请求体不是有效的 JSON");
    }
  }

  std::string_view text_;
  std::span<const std::string_view> keys_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::string error_;
};

}  // namespace

std::variant<std::vector<std::optional<std::string>>, SubmissionError> parseBodyFields(
    std::string_view body, std::span<const std::string_view> keys) {
  if (!isValidUtf8(body)) {
    return SubmissionError{"请求体不是有效的 UTF-8 文本"};
  }
  Parser parser(body, keys);
  auto result = parser.parseBody();
  if (!result) {
    return SubmissionError{parser.error()};
  }
  return std::move(*result);
}

// The byte limits come first, so an oversized school is reported by its byte limit, with its key,
// before the character count is tried. A limit of 0 means the field has no byte limit.
std::optional<SubmissionError> checkFieldLimits(const ClientData& record) {
  for (const auto& field : kClientDataFields) {
    const std::size_t size = (record.*field.member).size();
    if (field.limit != 0 && size > field.limit) {
      return SubmissionError{"字段过长: " + std::string(field.key) + "（上限 " +
                             std::to_string(field.limit) + " 字节）"};
    }
  }
  const std::string_view school = trimUnicodeWhiteSpace(record.School);
  if (school.empty()) {
    return SubmissionError{"学校名称为空"};
  }
  // The text is valid UTF-8 here, so every character starts with a non-continuation byte.
  std::size_t characters = 0;
  // A count of lead bytes gives characters: "中" is three bytes and counts once.
  for (const char byte : school) {
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) {
      ++characters;
    }
  }
  if (characters > kMaxSchoolCharacters) {
    return SubmissionError{"学校名称过长（上限 " + std::to_string(kMaxSchoolCharacters) +
                           " 个字符）"};
  }
  return std::nullopt;
}

}  // namespace netcheck
