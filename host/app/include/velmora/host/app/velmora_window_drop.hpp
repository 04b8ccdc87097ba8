#pragma once
// The drop target of a product sub-window, and its session-tab drags.
//
// Files dragged onto the window (local files and file promises) are reported to the window's user interface over
// the drop channel: "entered"/"updated" with the pointer [x, y] (view points, origin top-left), "exited", and
// "performOperation" with the absolute paths once every promised file has arrived or failed. Promised files are
// received into one folder of this process below the user's own folder in the temporary folder
// ("Velmora-FilePromises-" and the uid), which is removed when the process ends (a later process removes what a
// crashed one left).
//
// Session tabs are dragged between sub-windows over the tab channel "velmora_remote_tabs": "register"
// {"windowId", "height"}, "unregister", and "start" {"label"}, which answers, when the drag ends, the id of the
// registered window on whose tab strip the tab was dropped, or nothing. Tab drags carry the private type
// "local.velmora.remote-tab" with a fresh token and never reach the drop channel.
//
// Qt hands a drag to the widget under the pointer that accepts drops, so the drop view is not a widget laid
// over the engine: it accepts drops on the engine's view and handles them from there. Main thread only.

#include <QObject>
#include <QPointer>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmora/host/platform/drop_pasteboard.hpp"
#include "velmora/platform/ui_engine/engine_view.hpp"
#include "velmora/ui/runtime/method_channel.hpp"

class QDragMoveEvent;
class QDropEvent;
class QWidget;

namespace velmora::host {

// What every drop view of the process shares.
struct WindowDropContext {
  DropPasteboard* pasteboard = nullptr;
  // The folder that receives promised files (created at first use).
  std::filesystem::path promise_folder;
  // The monotonic time of the main thread (the scheduler's clock).
  std::function<std::chrono::steady_clock::time_point()> now;
};

class VelmoraWindowDrop final : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kTabDragType = "local.velmora.remote-tab";
  static constexpr const char* kTabChannelName = "velmora_remote_tabs";
  static constexpr const char* kDefaultLabel = "Velmora";
  static constexpr double kDefaultTabHeight = 28;
  // The part of the strip at the left that takes no tab (the window's buttons).
  static constexpr double kStripInset = 78;
  static constexpr std::chrono::milliseconds kPressValidity{2000};

  // Attaches a drop view to a sub-window's engine view; it lives as long as the view. `context` must outlive it.
  static VelmoraWindowDrop* attach(velmora::platform::ui_engine::EngineView& view, WindowDropContext& context);

  ~VelmoraWindowDrop() override;

  // For tests and for the source of a tab drag.
  std::optional<std::int64_t> tab_window_id() const { return tab_window_id_; }
  double tab_height() const { return tab_height_; }
  bool tab_highlighted() const { return tab_highlight_ != nullptr; }
  bool tab_drag_pending() const { return drag_result_ != nullptr; }

  // The label as the drag image shows it: its first 64 characters (user-perceived characters).
  static QString drag_label(const QString& label);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  VelmoraWindowDrop(velmora::platform::ui_engine::EngineView& view, WindowDropContext& context);

  void handle_tab_call(const ui::runtime::MethodCall& call, ui::runtime::ReplySink reply);
  void start_tab_drag(const QString& label, ui::runtime::ReplySink reply);

  bool drag_moved(QDragMoveEvent& event, const char* method);
  void drag_left();
  bool dropped(QDropEvent& event);

  // The source of a valid tab drag over this view at `position`, or null.
  VelmoraWindowDrop* tab_source(const QDropEvent& event) const;
  void show_tab_highlight(bool show);
  bool window_usable() const;
  void send(const char* method, ui::runtime::Value arguments = {});

  // Held as a widget: filters see the view's own events while it is being destroyed, when it is no longer an
  // engine view.
  QPointer<QWidget> view_;
  WindowDropContext& context_;
  std::unique_ptr<ui::runtime::MethodChannel> channel_;
  std::unique_ptr<ui::runtime::MethodChannel> tab_channel_;

  std::optional<std::int64_t> tab_window_id_;
  double tab_height_ = kDefaultTabHeight;
  // The last left press or drag in this window: when (main-thread clock) and where (view points).
  struct MouseRecord {
    std::chrono::steady_clock::time_point time;
    QPointF position;
  };
  std::optional<MouseRecord> last_mouse_event_;
  bool mouse_monitor_ = false;
  std::optional<std::string> drag_token_;
  std::optional<std::int64_t> drop_target_;
  std::unique_ptr<ui::runtime::ReplySink> drag_result_;
  QPointer<QWidget> tab_highlight_;
  // Whether the drag over the view now is a tab drag (a leave carries no data of its own).
  bool tab_drag_over_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::host
