#pragma once
// The multi-window plug-in: engine-backed sub-windows in the one app process, and method calls between windows.
//
// `MultiWindowHost` is the process's one set of windows, owned by the app host: the main window is id 0 and
// every sub-window it creates gets the next id (1, 2, ...). A sub-window's engine is started with the launch
// arguments "multi_window", its id as decimal text and the creating text. Each engine reaches the host through
// its own `MultiWindow` (in its object registry): create windows, call methods on other windows by id (queued
// both ways, answered through a task), and act on windows through their controllers.

#include <QPointer>
#include <QRect>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/platform/ui_engine/engine_view.hpp"
#include "velmora/platform/ui_engine/managed_window.hpp"
#include "velmora/platform/ui_engine/plugin.hpp"
#include "velmora/platform/ui_engine/runtime.hpp"
#include "velmora/ui/runtime/method_channel.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::platform::ui_engine {

using WindowId = std::int64_t;
constexpr WindowId kMainWindowId = 0;

// Receives the window methods sent to one window; `from` is the caller's window id.
using WindowMethodHandler =
    std::function<void(const runtime::MethodCall& call, WindowId from, runtime::ReplySink reply)>;

// Acts on one window. Holds the window weakly: every operation on a window that is gone does nothing.
class WindowController {
 public:
  WindowController(WindowId id, QPointer<ManagedWindow> window) : id_(id), window_(std::move(window)) {}

  WindowId id() const { return id_; }
  bool exists() const { return !window_.isNull(); }

  void show();
  void hide();
  // Closes the window for good, even while prevent-close is on (the window is then destroyed).
  void close();
  void focus();
  void center();
  void set_frame(QRect frame);
  QRect frame() const;
  void set_title(const QString& title);
  void maximize();
  void unmaximize();
  bool is_maximized() const;
  void set_full_screen(bool on);
  bool is_full_screen() const;
  void set_prevent_close(bool on);
  void set_movable(bool on);
  void set_resizable(bool on);
  bool is_visible() const;
  void minimize();
  bool is_minimized() const;
  void restore();
  void set_position(QPoint top_left);
  void set_size(QSize size);
  // A system move from the current pointer (the window manager's own drag).
  void start_dragging();
  // The window's events as they happen; none when the window is gone.
  [[nodiscard]] runtime::Subscription listen(std::function<void(WindowEvent)> listener) const;

 private:
  WindowId id_;
  QPointer<ManagedWindow> window_;
};

class MultiWindow;

class MultiWindowHost {
 public:
  // `entry` is the UI code's entry point, run in every sub-window's engine.
  explicit MultiWindowHost(EngineEntry entry);
  ~MultiWindowHost();
  MultiWindowHost(const MultiWindowHost&) = delete;
  MultiWindowHost& operator=(const MultiWindowHost&) = delete;

  // Makes `view` (in `window`) window 0 and gives its engine its MultiWindow, which is returned for the host to
  // register in the main window's plug-in order.
  std::shared_ptr<MultiWindow> attach_main_window(ManagedWindow& window, EngineView& view);

  // Called with the view of every sub-window right after it was made (before its UI code runs).
  void set_sub_window_created(std::function<void(EngineView& view)> callback) {
    sub_window_created_ = std::move(callback);
  }

  // Makes a hidden sub-window with a new engine; returns its id.
  WindowId create_window(const std::string& arguments);

  // Ids of the sub-windows that exist, in creation order.
  std::vector<WindowId> sub_window_ids() const;
  std::optional<WindowController> controller(WindowId id) const;
  EngineView* view(WindowId id) const;

  // Delivers `call` to window `to`'s handler on a later turn; the reply reaches `on_reply` on a later turn too.
  // A window that does not exist answers the error "-1"; a window without handler answers not implemented.
  void invoke(WindowId from, WindowId to, runtime::MethodCall call, std::function<void(runtime::Reply)> on_reply);
  void set_handler(WindowId id, WindowMethodHandler handler);

 private:
  struct Window {
    QPointer<ManagedWindow> window;
    QPointer<EngineView> view;
    std::shared_ptr<WindowMethodHandler> handler;
  };
  std::shared_ptr<MultiWindow> give_engine_its_multi_window(WindowId id, EngineView& view);
  void forget_gone_windows();

  EngineEntry entry_;
  std::function<void(EngineView&)> sub_window_created_;
  std::map<WindowId, Window> windows_;
  WindowId next_id_ = 1;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// One engine's view of the multi-window plug-in.
class MultiWindow final : public Plugin {
 public:
  MultiWindow(MultiWindowHost& host, WindowId own_id, runtime::Scheduler& scheduler);
  ~MultiWindow() override;
  PluginKind kind() const override { return PluginKind::kMultiWindow; }

  WindowId window_id() const { return own_id_; }

  WindowId create_window(const std::string& arguments) { return host_.create_window(arguments); }
  std::vector<WindowId> sub_window_ids() const { return host_.sub_window_ids(); }
  std::optional<WindowController> controller(WindowId id) const { return host_.controller(id); }

  // Calls `method` on window `target`; the task yields that window's reply.
  runtime::Task<runtime::Reply> invoke_method(WindowId target, std::string method, runtime::Value arguments = {});

  // Installs this window's handler of incoming window methods (replacing an earlier one).
  void set_method_handler(WindowMethodHandler handler) { host_.set_handler(own_id_, std::move(handler)); }

 private:
  MultiWindowHost& host_;
  WindowId own_id_;
  runtime::Scheduler& scheduler_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::platform::ui_engine
