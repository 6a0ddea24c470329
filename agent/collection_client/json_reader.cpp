/*
 * Decodes the "ip" member of a JSON reply one byte at a time, so a body can arrive in pieces of
 * any size. feed hands each byte to step, a state machine keyed on state_. step passes strings to
 * stepString and numbers to stepNumber, and opens and closes containers through startValue and
 * endValue, which push and pop isObject_. Keys and ip values are buffered raw, escapes included,
 * in raw_, and endString unescapes them only once the closing quote arrives, so a piece boundary
 * inside an escape or a UTF-8 sequence needs no special care. finish must follow the last feed,
 * and decodeIpReply does both for a whole body.
 */
#include "agent/collection_client/json_reader.h"

#include "common/record/client_data.h"
#include "common/text/ascii.h"
#include "common/text/utf8.h"

namespace netcheck {
namespace {

// A key that unescapes to "ip" takes at most two six-byte \u escapes.
constexpr std::size_t kMaxIpKeyRaw = 12;

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads the four hex digits of a \u escape that starts at raw[pos] ('\\'), if there is one.
std::optional<char32_t> readU4(std::string_view raw, std::size_t pos) {
  // Written as a subtraction so that pos + 6 cannot overflow; it relies on pos <= raw.size(),
  // which both callers keep. A pos equal to the size gives 0 and means no escape.
  if (raw.size() - pos < 6 || raw[pos] != '\\' || raw[pos + 1] != 'u') {
    return std::nullopt;
  }
  char32_t value = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int digit = hexDigitValue(raw[i]);
    if (digit < 0) {
      return std::nullopt;
    }
    // Four hex digits give at most 0xFFFF, so a single escape is one UTF-16 unit and may be half
    // of a surrogate pair.
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

bool isSurrogate(char32_t cp) {
  return cp >= 0xD800 && cp <= 0xDFFF;
}

}  // namespace

std::string unescapeJsonString(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const char c = raw[pos];
    if (c != '\\') {
      // Each valid UTF-8 sequence is copied unchanged. An invalid byte becomes one U+FFFD and only
      // that byte is skipped, so "\xFF\xE4\xB8" followed by "z" yields three replacements: the
      // truncated E4 B8 sequence fails at E4 and again at B8.
      if (const auto ch = decodeUtf8(raw, pos)) {
        out.append(raw.substr(pos, ch->length));
        pos += ch->length;
      } else {
        appendUtf8(out, 0xFFFD);
        ++pos;
      }
      continue;
    }
    if (pos + 1 >= raw.size()) {
      break;  // cannot happen for validated input
    }
    const char e = raw[pos + 1];
    if (e != 'u') {
      // A character that jsonShortEscape does not map is kept as it is; stepString has already
      // rejected any other escape letter.
      out.push_back(jsonShortEscape(e).value_or(e));  // validated: only the short escapes
      pos += 2;
      continue;
    }
    const auto unit = readU4(raw, pos);
    if (!unit) {
      break;  // cannot happen for validated input
    }
    pos += 6;
    char32_t cp = *unit;
    if (isSurrogate(cp)) {
      // A high surrogate pairs with an immediately following low one; anything else is replaced,
      // and the following escape is then read on its own.
      const auto next = readU4(raw, pos);
      if (cp < 0xDC00 && next && *next >= 0xDC00 && *next <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*next - 0xDC00);
        pos += 6;
      } else {
        cp = 0xFFFD;
      }
    }
    appendUtf8(out, cp);
  }
  return out;
}

IpReplyReader::Status IpReplyReader::feed(std::string_view piece) {
  // The loop stops as soon as the status leaves kNeedMore, so bytes after the end of the first
  // value are never examined, even when they arrive in the same piece.
  for (std::size_t i = 0; i < piece.size() && status_ == Status::kNeedMore; ++i) {
    if (!step(piece[i])) {
      status_ = Status::kFailed;
    }
  }
  return status_;
}

IpReplyReader::Status IpReplyReader::finish() {
  if (status_ == Status::kNeedMore) {
    status_ = Status::kFailed;
  }
  return status_;
}

// Returns false on any syntax error, and feed turns that into kFailed. Each state accepts only the
// bytes JSON allows at that point.
bool IpReplyReader::step(char c) {
  switch (state_) {
    case State::kTop:
      if (isJsonSpace(c)) {
        return true;
      }
      if (c == '{') {
        // The top-level object is pushed without a depth check because the stack is empty here, so
        // it becomes depth 1.
        isObject_.push_back(true);
        state_ = State::kKeyOrEnd;
        return true;
      }
      if (c == 'n') {
        // A top-level null is no failure; it leaves the address empty.
        literal_ = "null";
        literalPos_ = 1;
        state_ = State::kTopLiteral;
        return true;
      }
      return false;  // a string, number, boolean or array cannot be an address reply
    case State::kTopLiteral:
      // literalPos_ starts at 1 because the first letter was already consumed by the state that
      // chose the literal.
      if (c != literal_[literalPos_]) {
        return false;
      }
      if (++literalPos_ == literal_.size()) {
        // A top-level null completes the reply directly: no container is pushed and ip_ stays
        // empty.
        status_ = Status::kDone;
      }
      return true;
    case State::kKeyOrEnd:
    case State::kKey:
      if (isJsonSpace(c)) {
        return true;
      }
      // '}' is accepted only right after '{'. After a ',' another key is required, so {"ip":"1",}
      // fails.
      if (c == '}' && state_ == State::kKeyOrEnd) {
        return endValue();
      }
      if (c != '"') {
        return false;
      }
      state_ = State::kString;
      role_ = StringRole::kKey;
      escape_ = 0;
      raw_.clear();
      keyTooLong_ = false;
      return true;
    case State::kColon:
      if (isJsonSpace(c)) {
        return true;
      }
      if (c != ':') {
        return false;
      }
      state_ = State::kValue;
      return true;
    case State::kValue:
      if (isJsonSpace(c)) {
        return true;
      }
      return startValue(c);
    case State::kValueOrEnd:
      if (isJsonSpace(c)) {
        return true;
      }
      if (c == ']') {
        return endValue();
      }
      return startValue(c);
    case State::kAfterValue:
      if (isJsonSpace(c)) {
        return true;
      }
      if (c == ',') {
        // After a ',' in an array the state is kValue, which unlike kValueOrEnd rejects ']', so
        // [1,] fails.
        state_ = isObject_.back() ? State::kKey : State::kValue;
        return true;
      }
      if (c == (isObject_.back() ? '}' : ']')) {
        return endValue();
      }
      return false;
    case State::kString:
      return stepString(c);
    case State::kNumber: {
      bool reprocess = false;
      if (!stepNumber(c, reprocess)) {
        return false;
      }
      // The byte that ended a number is run again, now in kAfterValue. In [1,2] the ',' closes the
      // 1 and is then read as a separator. The recursion goes only one level deep because
      // stepNumber has already left kNumber.
      return reprocess ? step(c) : true;
    }
    case State::kLiteral:
      if (c != literal_[literalPos_]) {
        return false;
      }
      if (++literalPos_ == literal_.size()) {
        state_ = State::kAfterValue;
      }
      return true;
  }
  return false;
}

// Starts a value inside a container. Only strings and null may stand as the value of an ip member.
bool IpReplyReader::startValue(char c) {
  // keyIsIp_ is cleared here, so it applies only to the value that directly follows the matching
  // key.
  const bool forIp = keyIsIp_;
  keyIsIp_ = false;
  // An ip member may only hold a string or null. A number, boolean, object or array there fails
  // the whole reply. A null goes through the literal path and leaves ip_ untouched, so an earlier
  // string survives it.
  if (forIp && c != '"' && c != 'n') {
    return false;
  }
  switch (c) {
    case '{':
    case '[':
      // The depth includes the top-level object. With kMaxDepth 10000, the top object plus 9999
      // nested containers is accepted, and one more fails.
      if (isObject_.size() >= kMaxDepth) {
        return false;
      }
      isObject_.push_back(c == '{');
      state_ = c == '{' ? State::kKeyOrEnd : State::kValueOrEnd;
      return true;
    case '"':
      state_ = State::kString;
      role_ = forIp ? StringRole::kIp : StringRole::kSkip;
      escape_ = 0;
      raw_.clear();
      return true;
    case 't':
      literal_ = "true";
      break;
    case 'f':
      literal_ = "false";
      break;
    case 'n':
      literal_ = "null";
      break;
    default:
      // A leading '0' starts in kZero, where a further digit ends the number and is then rejected
      // in kAfterValue; so 01 fails.
      if (c == '-' || isDigit(c)) {
        state_ = State::kNumber;
        number_ =
            c == '-' ? NumberState::kMinus : (c == '0' ? NumberState::kZero : NumberState::kInt);
        return true;
      }
      return false;
  }
  state_ = State::kLiteral;
  literalPos_ = 1;
  return true;
}

// Closes the innermost container; closing the top-level object completes the reply.
bool IpReplyReader::endValue() {
  // Called only while a container is open. After the top object closes, the status becomes kDone
  // and feed steps no further, so kAfterValue with an empty stack is never reached.
  isObject_.pop_back();
  if (isObject_.empty()) {
    status_ = Status::kDone;
  }
  state_ = State::kAfterValue;
  return true;
}

bool IpReplyReader::stepString(char c) {
  // Bytes are stored only for keys (capped at kMaxIpKeyRaw, with any overflow flagged) and for ip
  // values. Skipped strings keep nothing, however long they are.
  const auto keep = [&] {
    if (role_ == StringRole::kIp) {
      raw_.push_back(c);
    } else if (role_ == StringRole::kKey) {
      if (raw_.size() < kMaxIpKeyRaw) {
        raw_.push_back(c);
      } else {
        keyTooLong_ = true;
      }
    }
  };
  if (escape_ == 1) {
    if (c == 'u') {
      // escape_ holds the number of hex digits still expected plus one. 'u' sets it to 5, then the
      // four digits step it 5→4→3→2→0.
      escape_ = 5;
    } else if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
               c == 't') {
      escape_ = 0;
    } else {
      return false;
    }
    keep();
    return true;
  }
  if (escape_ > 1) {
    if (hexDigitValue(c) < 0) {
      return false;
    }
    escape_ = escape_ == 2 ? 0 : escape_ - 1;
    keep();
    return true;
  }
  if (c == '"') {
    return endString();
  }
  // Raw control bytes are rejected as JSON requires. The unsigned cast lets bytes of 0x80 and
  // above through; their UTF-8 validity is handled later by unescapeJsonString.
  if (static_cast<unsigned char>(c) < 0x20) {
    return false;
  }
  if (c == '\\') {
    escape_ = 1;
  }
  keep();
  return true;
}

bool IpReplyReader::endString() {
  switch (role_) {
    case StringRole::kKey:
      keyIsIp_ =
          isObject_.size() == 1 && !keyTooLong_ && asciiIEquals(unescapeJsonString(raw_), "ip");
      state_ = State::kColon;
      return true;
    case StringRole::kIp:
      // Each ip string replaces the previous one, so the last one wins.
      ip_ = unescapeJsonString(raw_);
      break;
    case StringRole::kSkip:
      break;
  }
  raw_.clear();
  state_ = State::kAfterValue;
  return true;
}

// Advances a number by one byte. A byte that cannot continue it ends the number, if the number is
// complete there, and is then read again as what follows the value.
bool IpReplyReader::stepNumber(char c, bool& reprocess) {
  const bool digit = isDigit(c);
  switch (number_) {
    case NumberState::kMinus:
      if (!digit) {
        return false;
      }
      number_ = c == '0' ? NumberState::kZero : NumberState::kInt;
      return true;
    case NumberState::kInt:
      if (digit) {
        return true;
      }
      [[fallthrough]];
    // After a lone 0, or after integer digits, only '.' or an exponent can continue the number.
    case NumberState::kZero:
      if (c == '.') {
        number_ = NumberState::kDot;
        return true;
      }
      if (c == 'e' || c == 'E') {
        number_ = NumberState::kExp;
        return true;
      }
      break;
    case NumberState::kDot:
      // At least one digit must follow '.', so 1. fails when the next byte arrives.
      if (!digit) {
        return false;
      }
      number_ = NumberState::kFrac;
      return true;
    case NumberState::kFrac:
      if (digit) {
        return true;
      }
      if (c == 'e' || c == 'E') {
        number_ = NumberState::kExp;
        return true;
      }
      break;
    case NumberState::kExp:
      if (c == '+' || c == '-') {
        number_ = NumberState::kExpSign;
        return true;
      }
      [[fallthrough]];
    case NumberState::kExpSign:
      if (!digit) {
        return false;
      }
      number_ = NumberState::kExpDigits;
      return true;
    case NumberState::kExpDigits:
      if (digit) {
        return true;
      }
      break;
  }
  // Only complete numbers get here. kMinus, kDot, kExp and kExpSign have already returned false on
  // a byte that cannot continue them.
  state_ = State::kAfterValue;
  reprocess = true;
  return true;
}

std::optional<std::string> decodeIpReply(std::string_view body) {
  IpReplyReader reader;
  reader.feed(body);
  // The result of feed is not checked because finish reports the same final status and also fails
  // a value that was cut short.
  if (reader.finish() != IpReplyReader::Status::kDone) {
    return std::nullopt;
  }
  return reader.ip();
}

}  // namespace netcheck
