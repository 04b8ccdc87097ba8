#include "velmora/host/app/app_delegate.hpp"

#include <QApplication>
#include <QWidget>

namespace velmora::host {

void AppDelegate::application_did_finish_launching() {
  launched_ = true;
  // Bring the app to the front: its visible windows come forward.
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->isVisible()) {
      window->raise();
      window->activateWindow();
    }
  }
}

bool AppDelegate::application_should_open_untitled_file() {
  if (launched_) core_.should_open_untitled_file();
  return true;
}

}  // namespace velmora::host
