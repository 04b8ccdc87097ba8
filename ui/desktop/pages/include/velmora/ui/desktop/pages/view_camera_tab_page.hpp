#pragma once
// The camera-view window's tab host: the session tabs of camera views, with the camera's tab menu.

#include <string>

#include "velmora/ui/desktop/pages/session_tab_host.hpp"

namespace velmora::ui::desktop::pages {

class ViewCameraTabPage final : public SessionTabHost {
  Q_OBJECT

 public:
  ViewCameraTabPage(WindowServices& services, const runtime::Value& launchMap, QWidget* parent = nullptr);

 protected:
  // Hide/Show Toolbar, Move tab to new window (with more than one tab), Copy Fingerprint, Close. Null before the
  // peer has answered.
  QMenu* tabMenu(const std::string& key) override;
};

}  // namespace velmora::ui::desktop::pages
