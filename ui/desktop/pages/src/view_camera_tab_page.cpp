/*
 * Hosts camera-view sessions as tabs; a tab's menu is opened and closed by the shared beginTabMenu
 * and endTabMenu, with only the object name set in between.
 */
#include "velmora/ui/desktop/pages/view_camera_tab_page.hpp"

#include <QMenu>

namespace velmora::ui::desktop::pages {

ViewCameraTabPage::ViewCameraTabPage(WindowServices& services, const runtime::Value& launchMap, QWidget* parent)
    : SessionTabHost(services, utils::WindowType::ViewCamera, "DesktopViewCameraScreen", launchMap, parent) {}

QMenu* ViewCameraTabPage::tabMenu(const std::string& key) {
  SessionPage* page = nullptr;
  QMenu* menu = beginTabMenu(key, "ViewCamera", page);
  // endTabMenu takes a reference, so a null menu has to leave here.
  if (menu == nullptr) return nullptr;
  menu->setObjectName(QStringLiteral("ViewCameraTabMenu"));
  endTabMenu(*menu, key, /*fingerprint=*/true);
  return menu;
}

}  // namespace velmora::ui::desktop::pages
