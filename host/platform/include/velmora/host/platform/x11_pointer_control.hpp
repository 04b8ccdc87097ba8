#pragma once
// The pointer on X11. Separating mouse and cursor keeps the cursor at the point where it was separated: after
// every batch of motion the pointer is put back there, and motion reaches the monitors as XInput2 raw deltas. Both
// happen only while the application is active, so switching to another application never leaves the pointer
// held. Without a display every call fails or finds nothing.

#include <map>
#include <vector>

#include "velmora/host/platform/pointer_control.hpp"
#include "velmora/host/platform/x11_display.hpp"

namespace velmora::host {

class X11PointerControl final : public PointerControl {
 public:
  // `display` may be null; it must outlive this object otherwise.
  explicit X11PointerControl(X11Display* display);
  ~X11PointerControl() override;

  int associate_mouse_and_cursor(bool joined) override;
  std::optional<PointerPoint> event_location() override;
  std::optional<PointerPoint> mouse_location() override;
  std::optional<double> first_screen_height() override;
  void move_cursor(PointerPoint point) override;
  std::optional<MonitorToken> add_motion_monitor(std::function<void(double dx, double dy)> on_motion) override;
  void remove_motion_monitor(MonitorToken token) override;

  bool separated() const { return separated_; }

 private:
  void on_raw_motion(double dx, double dy);
  void put_back();

  X11Display* display_;
  std::uint64_t listener_ = 0;
  std::uint64_t batch_listener_ = 0;
  bool moved_away_ = false;
  bool separated_ = false;
  PointerPoint anchor_;
  std::map<MonitorToken, std::function<void(double, double)>> monitors_;
  std::vector<std::function<void(double, double)>> monitor_snapshot_;
  MonitorToken next_token_ = 1;
};

}  // namespace velmora::host
