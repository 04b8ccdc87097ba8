#include "velmora_ui/app_entry.hpp"

#include <QLabel>

#include "velmora_ui/engine/window_manager.hpp"

namespace velmora::ui {

void app_main(EngineView& view, const std::vector<std::string>& arguments) {
  (void)arguments;
  view.set_root_widget(new QLabel(QStringLiteral("Velmora")));
  if (auto manager = find_plugin<WindowManagerPlugin>(view.ui(), PluginKind::kWindowManager)) manager->show();
}

}  // namespace velmora::ui
