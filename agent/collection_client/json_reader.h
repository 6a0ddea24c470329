#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

// Reads the address reply of the collection server: the first JSON value of a byte stream, fed in
// pieces as they arrive. Only a top-level object can carry an address; its keys are matched to
// "ip" exactly or without regard to ASCII case, every occurrence is decoded in turn (the last
// string wins, a later null keeps it), and every other member is validated and skipped without
// being stored. Reading stops at the end of the first value; what follows is never looked at.
//
// Memory grows with the "ip" string only, and nesting deeper than kMaxDepth levels is a failure,
// so no input can exhaust the stack or the heap.
class IpReplyReader {
 public:
  static constexpr std::size_t kMaxDepth = 10000;

  enum class Status {
    kNeedMore,  // the first value is not complete yet
    kDone,      // the first value is complete and valid; ip() holds the result
    kFailed,    // not an address reply: malformed, cut short, or of the wrong type
  };

  // Consumes the next piece of the body. Once the status is kDone or kFailed, further pieces are
  // ignored and the status stays.
  Status feed(std::string_view piece);

  // Marks the end of the body: a value that is still incomplete fails.
  Status finish();

  Status status() const { return status_; }

  // The decoded address; empty when the key was missing or null. Meaningful only after kDone.
  const std::string& ip() const { return ip_; }

 private:
  enum class State {
    kTop,         // before the first value
    kTopLiteral,  // inside a top-level null
    kKeyOrEnd,    // after '{'
    kKey,         // after ',' in an object
    kColon,       // after a key
    kValue,       // where a member's or element's value starts
    kValueOrEnd,  // after '['
    kAfterValue,  // after a value inside a container
    kString,      // inside a string
    kNumber,      // inside a number
    kLiteral,     // inside true/false/null
  };
  enum class StringRole { kSkip, kKey, kIp };
  enum class NumberState { kMinus, kZero, kInt, kDot, kFrac, kExp, kExpSign, kExpDigits };

  bool step(char c);
  bool startValue(char c);
  bool endValue();
  bool endString();
  bool stepString(char c);
  bool stepNumber(char c, bool& reprocess);

  Status status_ = Status::kNeedMore;
  State state_ = State::kTop;
  std::vector<bool> isObject_;  // open containers, innermost last
  // String scanning.
  StringRole role_ = StringRole::kSkip;
  int escape_ = 0;   // 0: none; 1: after '\'; 2..5: hex digits of \u still expected + 1
  std::string raw_;  // raw bytes of a key (capped) or of an ip value, escapes included
  bool keyTooLong_ = false;
  bool keyIsIp_ = false;  // the member whose value comes next is an ip member of the top object
  // Numbers and literals.
  NumberState number_ = NumberState::kMinus;
  std::string_view literal_;
  std::size_t literalPos_ = 0;

  std::string ip_;
};

// Unescapes the bytes between the quotation marks of a valid JSON string. Invalid UTF-8 and
// unpaired surrogate escapes become U+FFFD (one per invalid byte, one per unpaired escape).
std::string unescapeJsonString(std::string_view raw);

// Whole-body convenience: the address when the body's first value is an address reply (possibly
// empty), nothing when decoding fails.
std::optional<std::string> decodeIpReply(std::string_view body);

}  // namespace netcheck
