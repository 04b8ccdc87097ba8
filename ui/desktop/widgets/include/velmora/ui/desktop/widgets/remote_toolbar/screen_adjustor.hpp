#pragma once
// Fits a remote-desktop window to its remote display: the window is sized so that the display is shown whole at a
// scale of at most 1 inside the usable screen area (in full screen the work area the host remembered at entry),
// the view becomes "adaptive" with scroll bars, and full-screen and maximised states are left first. After a
// resolution change it waits for the display to report the new size and fits again; a newer change stops the wait
// of an older one. UI thread only.

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmora/ui/common/widgets/resolution_fit.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/value.hpp"

namespace velmora::ui::models {
class FFI;
}

namespace velmora::ui::desktop::widgets {

class ScreenAdjustor {
 public:
  // `picture` is the widget the remote image is drawn in (its window is the one fitted). `exitFullscreen` leaves
  // the window's full screen. `workArea` answers the host's remembered work area (none: not remembered).
  ScreenAdjustor(std::shared_ptr<models::FFI> ffi, QWidget* picture, std::function<void()> exitFullscreen,
                 std::function<runtime::Task<std::optional<common::widgets::Size2>>()> workArea);
  ~ScreenAdjustor() { *alive_ = false; }

  runtime::Task<void> fitCurrentResolution();
  runtime::Task<void> fitAfterResolution(int width, int height, int display);
  int fitGeneration() const { return fit_generation_; }

  // Outside the product: "Adjust Window" sizes the window to the display at the current scale, keeping the view
  // style. It is offered in the "original" style with one remote session open, when such a frame fits the screen.
  runtime::Task<bool> isWindowCanBeAdjusted();
  runtime::Task<void> doAdjustWindow();
  // The window frame "Adjust Window" would set; `forMenu` measures as outside full screen in the work area.
  runtime::Task<std::optional<common::widgets::Frame>> adjustedWindowFrame(bool forMenu);
  // Outside the product, 3 s after a resolution change: adjusts the window when the display has that size now,
  // the window may be adjusted and it is neither in full screen nor maximised.
  runtime::Task<void> adjustAfterResolution(int width, int height);
  static constexpr std::chrono::milliseconds kAdjustAfterResolution{3000};

  // The frame the fit would give the window now (none when any input is missing), for tests and the menu.
  runtime::Task<std::optional<common::widgets::Frame>> fittedFrame();

 private:
  std::shared_ptr<models::FFI> ffi_;
  QPointer<QWidget> picture_;
  std::function<void()> exit_fullscreen_;
  std::function<runtime::Task<std::optional<common::widgets::Size2>>()> work_area_;
  int fit_generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The host channel's "getMacOSWorkAreaSize" on the window's messenger: a list of exactly two numbers, else none.
std::optional<common::widgets::Size2> workAreaFromReply(const runtime::Value& value);

}  // namespace velmora::ui::desktop::widgets
