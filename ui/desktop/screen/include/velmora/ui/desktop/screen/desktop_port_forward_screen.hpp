#pragma once
// The root screen of a port-forward window: its tab host over the whole window.

#include <QWidget>

#include "velmora/ui/desktop/pages/port_forward_tab_page.hpp"
#include "velmora/ui/desktop/pages/window_services.hpp"
#include "velmora/ui/runtime/value.hpp"

namespace velmora::ui::desktop::screen {

class DesktopPortForwardScreen final : public QWidget {
 public:
  DesktopPortForwardScreen(pages::WindowServices& services, const runtime::Value& launchMap, QWidget* parent = nullptr);

  pages::PortForwardTabPage& tabPage() const { return *tab_page_; }

 private:
  pages::PortForwardTabPage* tab_page_ = nullptr;
};

}  // namespace velmora::ui::desktop::screen
