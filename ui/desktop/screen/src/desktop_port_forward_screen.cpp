/*
 * Passes the services and launch map straight to a tab page whose Qt parent is this widget, in a
 * layout without margins, so no border shows.
 */
#include "velmora/ui/desktop/screen/desktop_port_forward_screen.hpp"

#include <QVBoxLayout>

namespace velmora::ui::desktop::screen {

DesktopPortForwardScreen::DesktopPortForwardScreen(pages::WindowServices& services, const runtime::Value& launchMap, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("DesktopPortForwardScreen"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  tab_page_ = new pages::PortForwardTabPage(services, launchMap, this);
  column->addWidget(tab_page_);
}

}  // namespace velmora::ui::desktop::screen
