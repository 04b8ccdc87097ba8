#pragma once
// Relative-mouse mode and the cursor nudge: while the mode is on, mouse and cursor are separated and the
// application's mouse motion goes back to the window that enabled the mode last as "onMouseDelta" calls in whole
// points, the fractions carried over to the next event. The mode also ends when that window's engine goes away
// or its window is hidden, so a closed window never leaves the pointer held. Main thread only.

#include <QObject>
#include <QPointer>
#include <memory>
#include <optional>

#include "velmora/host/channel/host_services.hpp"
#include "velmora/host/platform/pointer_control.hpp"
#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::host {

class RelativeMouseState final : public QObject, public NativeRelativeMouse {
 public:
  // `pointer` and `main_queue` must outlive the state.
  RelativeMouseState(PointerControl& pointer, ui::runtime::Scheduler& main_queue);
  ~RelativeMouseState() override;

  bool bump_mouse(std::int64_t dx, std::int64_t dy) override;
  bool enable(MouseDeltaChannel channel) override;
  void disable() override;

  bool enabled() const { return enabled_; }
  // The fractions not yet sent.
  double accumulated_dx() const { return accumulated_dx_; }
  double accumulated_dy() const { return accumulated_dy_; }

  // The log lines of the platform's failures.
  static constexpr const char* kLogTarget = "velmora::host::relative_mouse";

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void on_motion(double dx, double dy);
  // Follows the engine view (and its window) that receives the deltas.
  void watch(const MouseDeltaChannel& channel);
  void unwatch();

  PointerControl& pointer_;
  ui::runtime::Scheduler& main_queue_;
  bool enabled_ = false;
  std::optional<PointerControl::MonitorToken> event_monitor_;
  std::optional<MouseDeltaChannel> delta_channel_;
  QPointer<QObject> watched_view_;
  QPointer<QObject> watched_window_;
  QMetaObject::Connection view_destroyed_;
  double accumulated_dx_ = 0;
  double accumulated_dy_ = 0;
  // The monitor and the delayed retry hold the state only through this.
  std::shared_ptr<RelativeMouseState*> self_ = std::make_shared<RelativeMouseState*>(this);
};

}  // namespace velmora::host
