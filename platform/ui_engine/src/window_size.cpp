#include "velmora/platform/ui_engine/window_size.hpp"

#include <QGuiApplication>
#include <QScreen>

namespace velmora::platform::ui_engine {

std::vector<ScreenDescription> WindowSizePlugin::screens() const {
  std::vector<ScreenDescription> out;
  QList<QScreen*> all = QGuiApplication::screens();
  QScreen* primary = QGuiApplication::primaryScreen();
  if (primary != nullptr) {
    all.removeAll(primary);
    all.prepend(primary);
  }
  for (QScreen* screen : all) {
    out.push_back(ScreenDescription{screen->geometry(), screen->availableGeometry(), screen->devicePixelRatio()});
  }
  return out;
}

}  // namespace velmora::platform::ui_engine
