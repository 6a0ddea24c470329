// Feeds arbitrary bytes to the upload body reader. A body it accepts must give fields that every
// store can hold (valid UTF-8, no NUL), and the agent's own encoding of those fields must read
// back to the same fields.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "collector/ingest/submission.h"
#include "common/record/client_data.h"
#include "common/text/utf8.h"

namespace {

bool storable(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = netcheck::decodeUtf8(text, pos);
    if (!c || c->codePoint == 0) {
      return false;
    }
    pos += c->length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto parsed = netcheck::parseSubmission(body);
  const auto* report = std::get_if<netcheck::ClientData>(&parsed);
  if (report == nullptr) {
    if (std::get<netcheck::SubmissionError>(parsed).message.empty()) {
      __builtin_trap();
    }
    return 0;
  }
  for (const auto& field : netcheck::kClientDataFields) {
    if (!storable(report->*field.member)) {
      __builtin_trap();
    }
  }
  const auto again = netcheck::parseSubmission(netcheck::encodeClientData(*report));
  const auto* reread = std::get_if<netcheck::ClientData>(&again);
  if (reread == nullptr || !(*report == *reread)) {
    __builtin_trap();
  }
  return 0;
}
