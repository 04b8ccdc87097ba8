// The core's answers the session menus read, over any text: the alternative codecs and the input-source list. A
// codec menu exists only for a JSON object and always starts with "auto" and holds "vp9"; an input-source menu is
// empty or has one entry per pair of a JSON list of at least two; anything unreadable logs one line and offers
// nothing.

#include <cstddef>
#include <cstdint>
#include <string>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/models/session_menu_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmora::ui::models::Json;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Json reference = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  int lines = 0;
  auto count = [&lines](const std::string&) { ++lines; };

  auto codecs = velmora::ui::models::codecMenu(text, "auto", "VP9", count);
  VELMORA_FUZZ_CHECK((lines == 1) == !reference.is_object());
  if (codecs) {
    VELMORA_FUZZ_CHECK(reference.is_object());
    VELMORA_FUZZ_CHECK(codecs->size() >= 3 && codecs->size() <= 6);
    VELMORA_FUZZ_CHECK((*codecs)[0].key == "auto");
    bool vp9 = false;
    for (const auto& entry : *codecs) vp9 = vp9 || entry.key == "vp9";
    VELMORA_FUZZ_CHECK(vp9);
  }

  lines = 0;
  auto sources = velmora::ui::models::inputSourceMenu(text, "", false, {}, count);
  VELMORA_FUZZ_CHECK(lines <= 1);
  if (!sources.empty()) {
    VELMORA_FUZZ_CHECK(lines == 0 && reference.is_array() && reference.size() == sources.size() && sources.size() >= 2);
  }
  if (!text.empty() && !reference.is_array()) VELMORA_FUZZ_CHECK(lines == 1);
  return 0;
}
