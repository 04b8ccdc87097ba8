#include "velmora/host/app/relative_mouse_state.hpp"

#include <QEvent>
#include <QWidget>
#include <cmath>

#include "velmora/log/log.hpp"

namespace velmora::host {

RelativeMouseState::RelativeMouseState(PointerControl& pointer, ui::runtime::Scheduler& main_queue)
    : pointer_(pointer), main_queue_(main_queue) {}

RelativeMouseState::~RelativeMouseState() {
  *self_ = nullptr;
  // The process ends with the pointer free, whatever the user interface did.
  disable();
}

bool RelativeMouseState::enable(MouseDeltaChannel channel) {
  if (enabled_) {
    // The window that enabled the mode last receives the deltas; monitor and fractions stay.
    delta_channel_ = std::move(channel);
    watch(*delta_channel_);
    return true;
  }
  if (const int error = pointer_.associate_mouse_and_cursor(false); error != 0) {
    VELMORA_LOG_ERROR(kLogTarget, "[Parlane] Failed to dissociate mouse from cursor position: {}", error);
    return false;
  }
  delta_channel_ = std::move(channel);
  accumulated_dx_ = 0;
  accumulated_dy_ = 0;
  std::weak_ptr<RelativeMouseState*> weak = self_;
  event_monitor_ = pointer_.add_motion_monitor([weak](double dx, double dy) {
    const auto self = weak.lock();
    if (self && *self) (*self)->on_motion(dx, dy);
  });
  if (!event_monitor_) {
    VELMORA_LOG_ERROR(kLogTarget, "[Parlane] Failed to create event monitor for relative mouse mode");
    pointer_.associate_mouse_and_cursor(true);
    delta_channel_.reset();
    return false;
  }
  enabled_ = true;
  watch(*delta_channel_);
  return true;
}

void RelativeMouseState::disable() {
  if (!enabled_) return;
  enabled_ = false;
  if (event_monitor_) pointer_.remove_motion_monitor(*event_monitor_);
  event_monitor_.reset();
  delta_channel_.reset();
  unwatch();
  accumulated_dx_ = 0;
  accumulated_dy_ = 0;
  const int error = pointer_.associate_mouse_and_cursor(true);
  if (error == 0) return;
  VELMORA_LOG_ERROR(kLogTarget,
                    "[Parlane] Failed to re-associate mouse with cursor position: {}, scheduling retry...", error);
  std::weak_ptr<RelativeMouseState*> weak = self_;
  PointerControl* pointer = &pointer_;
  main_queue_.post_after(std::chrono::milliseconds(50), [weak, pointer] {
    const auto self = weak.lock();
    // A mode enabled again in the meantime owns the pointer now: joining them would break it.
    if (self && *self && (*self)->enabled_) return;
    if (!self || !*self) return;
    if (const int retry_error = pointer->associate_mouse_and_cursor(true); retry_error != 0) {
      VELMORA_LOG_ERROR(kLogTarget, "[Parlane] Retry failed to re-associate mouse: {}. Cursor may remain locked.",
                        retry_error);
    }
  });
}

void RelativeMouseState::on_motion(double dx, double dy) {
  if (!enabled_) return;
  if (dx == 0 && dy == 0) return;
  accumulated_dx_ += dx;
  accumulated_dy_ += dy;
  const double whole_x = std::trunc(accumulated_dx_);
  const double whole_y = std::trunc(accumulated_dy_);
  if (whole_x == 0 && whole_y == 0) return;
  accumulated_dx_ -= whole_x;
  accumulated_dy_ -= whole_y;
  if (delta_channel_ && delta_channel_->channel && delta_channel_->view) {
    delta_channel_->channel->invoke_method(
        "onMouseDelta",
        ui::runtime::Value::map({{"dx", static_cast<std::int64_t>(whole_x)}, {"dy", static_cast<std::int64_t>(whole_y)}}),
        {});
  }
}

bool RelativeMouseState::bump_mouse(std::int64_t dx, std::int64_t dy) {
  std::optional<PointerPoint> position = pointer_.event_location();
  if (!position) {
    const std::optional<double> height = pointer_.first_screen_height();
    const std::optional<PointerPoint> mouse = pointer_.mouse_location();
    if (!height || !mouse) return false;
    position = PointerPoint{mouse->x, *height - mouse->y};
  }
  pointer_.move_cursor(PointerPoint{position->x + static_cast<double>(dx), position->y + static_cast<double>(dy)});
  if (!enabled_) pointer_.associate_mouse_and_cursor(true);
  return true;
}

void RelativeMouseState::watch(const MouseDeltaChannel& channel) {
  unwatch();
  QWidget* view = channel.view.data();
  if (view == nullptr) return;
  watched_view_ = view;
  view_destroyed_ = QObject::connect(view, &QObject::destroyed, this, [this] { disable(); });
  watched_window_ = view->window();
  watched_window_->installEventFilter(this);
}

void RelativeMouseState::unwatch() {
  QObject::disconnect(view_destroyed_);
  if (watched_window_) watched_window_->removeEventFilter(this);
  watched_view_.clear();
  watched_window_.clear();
}

bool RelativeMouseState::eventFilter(QObject* watched, QEvent* event) {
  // A closed, hidden or minimised window no longer shows the session that holds the pointer.
  if (watched == watched_window_ && event->type() == QEvent::Hide) disable();
  return false;
}

}  // namespace velmora::host
