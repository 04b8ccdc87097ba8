#pragma once
// The root screen of a remote-desktop window: its tab host over the whole window. Made, it has the core set up its
// keyboard input sources and reads the window's input source anew.

#include <QWidget>

#include "velmora/ui/desktop/pages/remote_tab_page.hpp"
#include "velmora/ui/desktop/pages/window_services.hpp"
#include "velmora/ui/runtime/value.hpp"

namespace velmora::ui::desktop::screen {

class DesktopRemoteScreen final : public QWidget {
 public:
  DesktopRemoteScreen(pages::WindowServices& services, const runtime::Value& launchMap, QWidget* parent = nullptr);

  pages::ConnectionTabPage& tabPage() const { return *tab_page_; }

 private:
  pages::ConnectionTabPage* tab_page_ = nullptr;
};

}  // namespace velmora::ui::desktop::screen
