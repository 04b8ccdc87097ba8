#pragma once
// A window's dialogs: its back navigation, the dialog manager of its session object without a session, its toasts,
// the dialog environment the shared dialogs use, and the Qt layer that draws them over the window. One per window
// (a global of its UiInstance); the launcher attaches it to the window's root view.

#include <QPointer>
#include <QWidget>

#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/views/dialog_view.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/common/toast.hpp"
#include "velmora/ui/runtime/ui_instance.hpp"

namespace velmora::ui::common::views {

class WindowDialogs {
 public:
  explicit WindowDialogs(runtime::UiInstance& ui);
  WindowDialogs(const WindowDialogs&) = delete;
  WindowDialogs& operator=(const WindowDialogs&) = delete;
  ~WindowDialogs();

  DialogEnvironment& env() { return env_; }
  OverlayDialogManager& manager() { return manager_; }
  BackNavigation& back() { return back_; }
  ToastLayer& toasts() { return toasts_; }

  // Draws the dialogs and toasts over `root` (replacing an earlier root's layer). The root owns the layer.
  void attach(QWidget* root, QtOverlay::Look look);
  QtOverlay* overlay() const { return overlay_.data(); }

 private:
  BackNavigation back_;
  OverlayDialogManager manager_;
  ToastLayer toasts_;
  DialogEnvironment env_;
  QPointer<QtOverlay> overlay_;
  QMetaObject::Connection overlay_gone_;
};

}  // namespace velmora::ui::common::views
