// OSC 52 requests over any bytes (the text between "ESC ]" and the terminator, split at ";" as the emulator hands
// it on): a decoded payload is strict UTF-8 of at most 16 MiB whose canonical Base64 is the payload itself; the
// clipboard is written only for a well-formed request naming it, never for a query or a refused one. The same bytes
// pasted in bracketed-paste mode hold exactly one end marker, the last one.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "velmora/base/base64.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/models/terminal_clipboard.hpp"
#include "velmora/ui/models/terminal_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::ui::models;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const auto decoded = decodeClipboardPayload(text);
  if (decoded.text) {
    VELMORA_FUZZ_CHECK(decoded.text->size() <= kMaxClipboardPayloadBytes);
    VELMORA_FUZZ_CHECK(velmora::is_valid_utf8(*decoded.text));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(decoded.text->data());
    VELMORA_FUZZ_CHECK(velmora::base64_encode(std::span(bytes, decoded.text->size())) == text);
  }

  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto semicolon = text.find(';', start);
    parts.push_back(text.substr(start, semicolon == std::string::npos ? std::string::npos : semicolon - start));
    if (semicolon == std::string::npos) break;
    start = semicolon + 1;
  }
  const std::string code = parts.front();
  const std::vector<std::string> arguments(parts.begin() + 1, parts.end());
  for (auto permission : {TerminalClipboardWritePermission::denied, TerminalClipboardWritePermission::unconfigured,
                          TerminalClipboardWritePermission::allowed}) {
    std::vector<std::string> written, blocked;
    TerminalClipboardRules rules{{
        .permission = [&] { return permission; },
        .writeClipboard =
            [&](const std::string& t) {
              written.push_back(t);
              return true;
            },
        .onBlocked = [&](const std::string& t) { blocked.push_back(t); },
        .onSucceeded = nullptr,
        .log = nullptr,
    }};
    rules.handlePrivateOsc(code, arguments);
    VELMORA_FUZZ_CHECK(written.size() + blocked.size() <= 1);
    if (written.empty() && blocked.empty()) continue;
    VELMORA_FUZZ_CHECK(permission != TerminalClipboardWritePermission::denied);
    VELMORA_FUZZ_CHECK(code == "52" && arguments.size() == 2 && arguments[1] != "?");
    const std::string& selection = arguments[0];
    VELMORA_FUZZ_CHECK(selection.empty() || selection.find('c') != std::string::npos);
    VELMORA_FUZZ_CHECK(selection.find_first_not_of("cpqs01234567") == std::string::npos);
    const std::string& put = written.empty() ? blocked[0] : written[0];
    VELMORA_FUZZ_CHECK(decodeClipboardPayload(arguments[1]).text == put);
    VELMORA_FUZZ_CHECK(written.empty() == (permission == TerminalClipboardWritePermission::unconfigured));
  }

  const std::string pasted = pasteInput(text, true);
  VELMORA_FUZZ_CHECK(pasted.starts_with("\x1b[200~") && pasted.ends_with("\x1b[201~"));
  VELMORA_FUZZ_CHECK(pasted.find("\x1b[201~") == pasted.size() - 6);
  return 0;
}
