#pragma once
// The window-manager plug-in: the UI code's hold on its own window (the window that holds the engine's view).
// Every operation reads that window at the time of the call and does nothing (or answers a neutral value) when
// the view is in no window. UI thread only.

#include <QRect>
#include <QString>
#include <functional>
#include <optional>

#include "velmora/platform/ui_engine/managed_window.hpp"
#include "velmora/platform/ui_engine/plugin.hpp"
#include "velmora/platform/ui_engine/runtime.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::platform::ui_engine {

class EngineView;

// What the window becomes when it is ready to show.
struct WindowOptions {
  std::optional<QSize> size;            // none: keep the current size
  bool center = false;
  std::optional<bool> always_on_top;    // none: leave as it is
  std::optional<QColor> background;     // none: the default background
  bool skip_taskbar = false;
  TitleBarStyle title_bar_style = TitleBarStyle::kNormal;
};

class WindowManagerPlugin final : public Plugin {
 public:
  explicit WindowManagerPlugin(EngineView& view);
  PluginKind kind() const override { return PluginKind::kWindowManager; }

  // Prepares the plug-in for the window (the UI calls it once at start).
  void ensure_initialized() { initialized_ = true; }
  bool initialized() const { return initialized_; }

  // On the next turn: leaves full screen, un-maximises and restores a minimised window, then applies the options
  // in their field order, then starts `on_ready` (not waited for). The task ends once the options are applied.
  runtime::Task<void> wait_until_ready_to_show(WindowOptions options,
                                               std::function<runtime::Task<void>()> on_ready = {});

  // The host's hook while it orders the window at launch: the window stays hidden until the UI shows it.
  void hide_at_launch();

  void show();
  void hide();
  void focus();
  void minimize();
  void maximize();
  void unmaximize();
  void restore();
  void close();  // respects prevent-close
  void center();
  void set_opacity(double opacity);
  double opacity() const;
  void set_title(const QString& title);
  QString title() const;
  void set_resizable(bool on);
  bool is_resizable() const;
  void set_movable(bool on);
  bool is_movable() const;
  void set_prevent_close(bool on);
  bool is_prevent_close() const;
  void set_always_on_top(bool on);
  bool is_always_on_top() const;
  void set_full_screen(bool on);
  bool is_full_screen() const;
  bool is_visible() const;
  bool is_minimized() const;
  bool is_maximized() const;
  bool is_focused() const;
  void set_size(QSize size);
  void set_position(QPoint top_left);
  void set_bounds(QRect frame);
  // A system move from the current pointer (the window manager's own drag).
  void start_dragging();
  QRect bounds() const;

  // Events of the window that holds the view now, as they happen; none when the view is in no window.
  [[nodiscard]] runtime::Subscription listen(std::function<void(WindowEvent)> listener);

 private:
  ManagedWindow* window() const;

  EngineView& view_;
  bool initialized_ = false;
};

// Applies the ready-to-show options to any managed window (shared with the multi-window controllers).
void apply_window_options(ManagedWindow& window, const WindowOptions& options);
// Centres the window on the screen it is on (the primary screen when none).
void center_window(ManagedWindow& window);

}  // namespace velmora::platform::ui_engine
