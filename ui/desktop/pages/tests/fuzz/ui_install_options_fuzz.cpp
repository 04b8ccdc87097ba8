// The core's install options (a JSON object of texts) as the install page reads them: any text gives the boxes the
// options name ("0" unticks a shortcut, "1" ticks the printer; anything else, or no object, leaves the defaults),
// and the options string names the ticked boxes in their order.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/desktop/pages/install_page.hpp"

namespace {

bool text_is(const nlohmann::json& object, const char* key, const char* value) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get<std::string>() == value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  velmora::ui::desktop::pages::InstallPageState state("/opt/app", text);
  const nlohmann::json options = nlohmann::json::parse(text, nullptr, false);
  const bool start_menu = !text_is(options, "STARTMENUSHORTCUTS", "0");
  const bool desktop = !text_is(options, "DESKTOPSHORTCUTS", "0");
  const bool printer = text_is(options, "PRINTER", "1");
  VELMORA_FUZZ_CHECK(state.startMenuShortcuts().get() == start_menu);
  VELMORA_FUZZ_CHECK(state.desktopIcon().get() == desktop);
  VELMORA_FUZZ_CHECK(state.printer().get() == printer);
  const std::string expected = std::string(start_menu ? " startmenu" : "") + (desktop ? " desktopicon" : "") +
                               (printer ? " printer" : "");
  const auto [chosen, path] = state.install();
  VELMORA_FUZZ_CHECK(chosen == expected && path == "/opt/app");
  return 0;
}
