#include "velmora/ui/desktop/screen/desktop_remote_screen.hpp"

#include <QVBoxLayout>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/options.hpp"
#include "velmora/ui/models/shared_states.hpp"
#include "velmora/ui/runtime/ui_instance.hpp"

namespace velmora::ui::desktop::screen {

DesktopRemoteScreen::DesktopRemoteScreen(pages::WindowServices& services, const runtime::Value& launchMap, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("DesktopRemoteScreen"));
  // The core sets up its input sources once per remote-desktop screen; the window then reads its source anew.
  if (bridge::ParlaneImpl* core = services.core()) {
    (void)core->mainInitInputSource();
    (void)services.ui().global<models::StateGlobal>().getInputSource(core, services.common().isProduct(), /*force=*/true);
  }
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  tab_page_ = new pages::ConnectionTabPage(services, launchMap, this);
  column->addWidget(tab_page_);
}

}  // namespace velmora::ui::desktop::screen
