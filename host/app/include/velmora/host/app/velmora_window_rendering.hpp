#pragma once
// Repaint nudges: in the product build, whenever a window becomes the active one, enters or leaves full screen,
// comes back from being minimised or changes whether it is exposed, whenever the application becomes active, and
// on every left click, the engine of the window concerned is told over its lifecycle channel whether that window
// is now the key window ("AppLifecycleState.resumed") or only visible ("AppLifecycleState.inactive"), so that it
// keeps drawing. Installed once per process; main thread only.

#include <QObject>
#include <QPointer>

#include "velmora/ui/runtime/scheduler.hpp"

class QWidget;

namespace velmora::host {

class VelmoraWindowRendering final : public QObject {
 public:
  // `main_queue` must outlive the object.
  explicit VelmoraWindowRendering(ui::runtime::Scheduler& main_queue);
  ~VelmoraWindowRendering() override;

  // Installs the triggers when `product_bundle` is true and they are not installed yet.
  void install(bool product_bundle);
  bool installed() const { return installed_; }

  // Sends the window's lifecycle message when the window qualifies (the application active, the window visible,
  // not minimised, and key or exposed) and its content is an engine.
  static void repair(QWidget& window);

  static constexpr const char* kResumed = "AppLifecycleState.resumed";
  static constexpr const char* kInactive = "AppLifecycleState.inactive";

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // repair() on a later turn of the main queue, if the window still exists then.
  void repair_later(QWidget* window);

  ui::runtime::Scheduler& main_queue_;
  bool installed_ = false;
  QMetaObject::Connection state_changed_;
};

}  // namespace velmora::host
