#pragma once
// The root screen of a camera-view window: its tab host over the whole window.

#include <QWidget>

#include "velmora/ui/desktop/pages/view_camera_tab_page.hpp"
#include "velmora/ui/desktop/pages/window_services.hpp"
#include "velmora/ui/runtime/value.hpp"

namespace velmora::ui::desktop::screen {

class DesktopViewCameraScreen final : public QWidget {
 public:
  DesktopViewCameraScreen(pages::WindowServices& services, const runtime::Value& launchMap, QWidget* parent = nullptr);

  pages::ViewCameraTabPage& tabPage() const { return *tab_page_; }

 private:
  pages::ViewCameraTabPage* tab_page_ = nullptr;
};

}  // namespace velmora::ui::desktop::screen
