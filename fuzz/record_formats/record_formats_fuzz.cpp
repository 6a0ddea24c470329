// Feeds arbitrary bytes to the readers of the record's inner formats, as the probe's text and as
// the interfaces text. Every entry stays in sight: the probe's entries join back to the text, a
// well-formed one is its address and carrier as the writer puts them, and the interfaces text
// gives one entry per ";"-separated piece.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/record/interface_entries.h"
#include "common/record/probe_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string joined;
  const auto answers = netcheck::parseProbeAnswers(text);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& entry = answers[i];
    if (i > 0) {
      joined += ", ";
    }
    joined += entry.text;
    if (entry.wellFormed) {
      const std::string written =
          netcheck::formatProbeAnswers({{std::string(entry.address), std::string(entry.carrier)}});
      if (written != entry.text) {
        __builtin_trap();
      }
    }
  }
  if (joined != text) {
    __builtin_trap();
  }

  const auto interfaces = netcheck::parseInterfacesInfo(text);
  const auto pieces = text.empty() ? 0 : std::count(text.begin(), text.end(), ';') + 1;
  if (static_cast<std::ptrdiff_t>(interfaces.size()) != pieces) {
    __builtin_trap();
  }
  // Writing the entries again adds no entry and loses none.
  if (netcheck::parseInterfacesInfo(netcheck::formatInterfacesInfo(interfaces)).size() !=
      interfaces.size()) {
    __builtin_trap();
  }
  return 0;
}
