#pragma once
// What the window helpers need of the platform's windows: one window's operations (`WindowHandle`), the
// multi-window service (create a window from a text, call a method on a window by id, list the sub-windows, the
// controller of a window), and the list of local screens. The engine's plug-ins implement them
// (engine_window_service.hpp); tests give fakes. UI thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/platform/ui_engine/managed_window.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/value.hpp"

namespace velmora::ui::utils {

using WindowId = std::int64_t;
inline constexpr WindowId kMainWindowId = 0;
using velmora::platform::ui_engine::WindowEvent;

// A window's frame in logical pixels: the top-left corner of the frame the window system draws around it
// (decorations included, so a title bar is placed where the numbers say) and the size of the window's content.
struct WindowFrame {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const WindowFrame&, const WindowFrame&) = default;
};

// A rectangle by its edges, as screens and the launch JSON's "screen_rect" give them.
struct ScreenRect {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
  double width() const { return right - left; }
  double height() const { return bottom - top; }
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

struct ScreenInfo {
  ScreenRect frame;
  ScreenRect visibleFrame;  // without the panels the desktop keeps for itself
  double scaleFactor = 1;
};

// One window: the window-manager plug-in's own window, or a sub-window's controller. Operations on a window that
// is gone do nothing and read neutral values.
class WindowHandle {
 public:
  virtual ~WindowHandle() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  // For good, also while prevent-close is on.
  virtual void close() = 0;
  virtual void focus() = 0;
  virtual void center() = 0;
  virtual void setFrame(const WindowFrame& frame) = 0;
  virtual void setPosition(double left, double top) = 0;
  virtual void setSize(double width, double height) = 0;
  // None when the frame cannot be read (the window is gone, or hidden and never placed).
  virtual std::optional<WindowFrame> frame() = 0;
  virtual void setTitle(const std::string& title) = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual bool isMaximized() = 0;
  virtual void minimize() = 0;
  virtual bool isMinimized() = 0;
  virtual void restore() = 0;
  virtual void setFullscreen(bool on) = 0;
  virtual bool isFullscreen() = 0;
  virtual void setPreventClose(bool on) = 0;
  virtual void setMovable(bool on) = 0;
  virtual void setResizable(bool on) = 0;
  // A system move of the window from the current pointer.
  virtual void startDragging() = 0;
  virtual bool isVisible() = 0;
  // The window's events as they happen, for as long as the subscription lives.
  [[nodiscard]] virtual runtime::Subscription listen(std::function<void(WindowEvent)> listener) = 0;
};

class MultiWindowService {
 public:
  virtual ~MultiWindowService() = default;
  // Starts a new engine in a new hidden window with `text` as its launch text; its id, none when it failed.
  virtual runtime::Task<std::optional<WindowId>> createWindow(std::string text) = 0;
  // The reply of window `id`'s handler; an error reply when there is no such window.
  virtual runtime::Task<runtime::Reply> invokeMethod(WindowId id, std::string method, runtime::Value arguments) = 0;
  // The sub-windows that exist (never 0), in creation order.
  virtual std::vector<WindowId> subWindowIds() = 0;
  // The controller of window `id`; none when it does not exist.
  virtual std::unique_ptr<WindowHandle> controller(WindowId id) = 0;
  // Installs this window's handler of incoming window methods: method name, arguments and caller's id -> reply.
  using Handler = std::function<runtime::Task<runtime::Value>(std::string method, runtime::Value arguments,
                                                              WindowId from)>;
  virtual void setMethodHandler(Handler handler) = 0;
};

class ScreenList {
 public:
  virtual ~ScreenList() = default;
  virtual std::vector<ScreenInfo> screens() = 0;
};

}  // namespace velmora::ui::utils
