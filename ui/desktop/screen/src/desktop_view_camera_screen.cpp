/*
 * Hands the services and launch map to the camera tab page, whose Qt parent is this widget, so the
 * raw pointer needs no delete here.
 */
#include "velmora/ui/desktop/screen/desktop_view_camera_screen.hpp"

#include <QVBoxLayout>

namespace velmora::ui::desktop::screen {

DesktopViewCameraScreen::DesktopViewCameraScreen(pages::WindowServices& services, const runtime::Value& launchMap, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("DesktopViewCameraScreen"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  tab_page_ = new pages::ViewCameraTabPage(services, launchMap, this);
  column->addWidget(tab_page_);
}

}  // namespace velmora::ui::desktop::screen
