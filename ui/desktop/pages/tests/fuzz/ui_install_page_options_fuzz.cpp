// The core's install options (text from the core): any text ticks the boxes as the page's defaults and that
// object's "0" and "1" texts say, and the options string names exactly the ticked boxes, in order.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora_ui/desktop/pages/install_page.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmora::ui::desktop::pages::InstallPageState;
  const std::string text(velmora::testing_fuzz::text_of(data, size));
  InstallPageState state("/opt/app", text);
  const nlohmann::json options = nlohmann::json::parse(text, nullptr, false);
  auto value = [&](const char* key) {
    if (!options.is_object()) return std::string();
    const auto it = options.find(key);
    return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const bool start_menu = value("STARTMENUSHORTCUTS") != "0";
  const bool desktop = value("DESKTOPSHORTCUTS") != "0";
  const bool printer = value("PRINTER") == "1";
  VELMORA_FUZZ_CHECK(state.startMenuShortcuts().get() == start_menu);
  VELMORA_FUZZ_CHECK(state.desktopIcon().get() == desktop);
  VELMORA_FUZZ_CHECK(state.printer().get() == printer);
  const std::string expected = std::string(start_menu ? " startmenu" : "") + (desktop ? " desktopicon" : "") +
                               (printer ? " printer" : "");
  const auto [chosen, path] = state.install();
  VELMORA_FUZZ_CHECK(chosen == expected && path == "/opt/app");
  return 0;
}
