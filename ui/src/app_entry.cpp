/*
 * Builds the Launcher as a global of the view's ui() object, then hands it the launch arguments.
 */
#include "velmora/ui/app_entry.hpp"

#include "velmora/ui/main/launcher.hpp"

namespace velmora::ui {

namespace ui_engine = velmora::platform::ui_engine;

void app_main(ui_engine::EngineView& view, const std::vector<std::string>& arguments) {
  view.ui().make_global<main::Launcher>(view, main::default_launcher_environment()).main(arguments);
}

}  // namespace velmora::ui
