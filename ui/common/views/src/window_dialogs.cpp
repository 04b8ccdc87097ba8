#include "velmora/ui/common/views/window_dialogs.hpp"

namespace velmora::ui::common::views {

WindowDialogs::WindowDialogs(runtime::UiInstance& ui) : manager_(ui.scheduler(), back_), toasts_(ui.scheduler()) {
  env_.scheduler = &ui.scheduler();
  env_.toasts = &toasts_;
  manager_.keyState().setRootOverlay([this]() -> OverlayTarget* { return overlay_.data(); });
}

WindowDialogs::~WindowDialogs() {
  QObject::disconnect(overlay_gone_);
  manager_.dismissAll();
  if (overlay_) overlay_->deleteLater();
}

void WindowDialogs::attach(QWidget* root, QtOverlay::Look look) {
  manager_.dismissAll();
  if (overlay_) overlay_->deleteLater();
  overlay_ = new QtOverlay(root, std::move(look));
  // The root (and the overlay with it) may go before these dialogs, when the window's view is torn down.
  OverlayTarget* target = overlay_.data();
  QObject::disconnect(overlay_gone_);
  overlay_gone_ = QObject::connect(overlay_.data(), &QObject::destroyed, [this, target] { manager_.forgetTarget(target); });
  overlay_->showToasts(toasts_);
}

}  // namespace velmora::ui::common::views
