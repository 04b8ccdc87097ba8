// The text of a message box (from the core, often holding a peer's or a server's words) as the box translates it:
// the pieces it hands to the translation join back to the text itself, whichever way it is cut, and the box's
// content is built for any type, title and text.

#include <cstdint>
#include <string>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/common/msgbox.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::ui::common;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t asked = 0;
  const std::string same = msgbox_translate_text(text, [&](const std::string& piece) {
    ++asked;
    return piece;
  });
  VELMORA_FUZZ_CHECK(same == text);
  VELMORA_FUZZ_CHECK(asked >= 1);
  const std::size_t cut = size / 2;
  DialogEnvironment env;
  const Node content = msgboxContent(env, text.substr(0, cut), text.substr(cut), text);
  VELMORA_FUZZ_CHECK(std::holds_alternative<MessageNode>(content.v));
  (void)msgbox_tokens(text);
  (void)msgboxIcon(text);
  (void)msgbox_icon_color(text);
  return 0;
}
