// Terminal restore requests and tab keys over any bytes: a decoded request's numbers are ascending, unique and
// between 1 and the int32 top; text that is not a JSON object is refused. A key that parses is written back to
// the same peer and number, and a key made from a peer and number parses back to them.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/models/terminal_tabs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::ui::models;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto decoded = decodeTerminalRestoreRequest(text);
  const auto reference = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  VELMORA_FUZZ_CHECK(static_cast<bool>(decoded) == reference.is_object());
  if (decoded) {
    for (std::size_t i = 0; i < decoded->terminalIds.size(); ++i) {
      VELMORA_FUZZ_CHECK(decoded->terminalIds[i] >= 1);
      if (i > 0) VELMORA_FUZZ_CHECK(decoded->terminalIds[i - 1] < decoded->terminalIds[i]);
    }
  }
  if (const auto key = parseTerminalTabKey(text)) {
    VELMORA_FUZZ_CHECK(!key->peerId.empty());
    const std::string again = terminalTabKey(key->peerId, key->terminalId);
    const auto reparsed = parseTerminalTabKey(again);
    VELMORA_FUZZ_CHECK(reparsed && *reparsed == *key);
  }
  const auto made = parseTerminalTabKey(terminalTabKey(text, static_cast<int32_t>(size)));
  VELMORA_FUZZ_CHECK(text.empty() ? !made : (made && made->peerId == text && made->terminalId == static_cast<int32_t>(size)));
  return 0;
}
