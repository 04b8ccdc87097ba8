#pragma once
// A top-level window of the app (the main window or a sub-window) with the switches that the window-manager and
// multi-window plug-ins act on: prevent-close, movability, resizability, the title-bar style and the recorded
// opacity, and the window events they report.

#include <QMainWindow>
#include <QColor>
#include <cstdint>
#include <optional>

namespace velmora::platform::ui_engine {

enum class WindowEvent {
  kCloseRequested,  // a close that prevent-close held back; the UI decides what happens
  kClosed,
  kFocus,
  kBlur,
  kShow,
  kHide,
  kMinimize,
  kMaximize,
  kUnmaximize,
  kRestore,
  kEnterFullScreen,
  kLeaveFullScreen,
  kResize,
  kMove,
};

enum class TitleBarStyle { kNormal, kHidden };

class ManagedWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit ManagedWindow(QWidget* parent = nullptr);

  // While on, a close request (user or program) does not close the window; it reports kCloseRequested.
  void set_prevent_close(bool on) { prevent_close_ = on; }
  bool prevent_close() const { return prevent_close_; }

  // Closes the window even while prevent-close is on (the plug-ins' close after the UI agreed).
  void close_now();

  // The window system decides whether a user can drag a window here; the flag is kept for the UI and program
  // moves are refused while it is off.
  void set_movable(bool on) { movable_ = on; }
  bool movable() const { return movable_; }
  // Moves the window unless it is not movable; true when it moved.
  bool move_if_movable(const QPoint& top_left);

  void set_resizable(bool on);
  bool resizable() const { return resizable_; }

  void set_always_on_top(bool on);
  bool always_on_top() const;

  // The operations that the window-manager plug-in and the multi-window controllers share.
  // Restores a minimised window (nothing otherwise).
  void restore();
  // Shows the window, restored first when it is minimised.
  void show_restored();
  // Raises the window and makes it the active one.
  void focus();
  // Un-maximises a maximised window (nothing otherwise).
  void unmaximize();
  // Enters full screen; off leaves it when the window is in it.
  void set_full_screen(bool on);
  // Resizes the window; one that is not resizable keeps the new size as its fixed size.
  void set_size(QSize size);
  // The window's place is its frame's top-left corner (the window system's decorations included) and its size the
  // content's. For a shown window the corner is read from the window system where it can tell (Qt's QWidget::pos()
  // misses decorations added without a move of the content), else it is QWidget::pos().
  QRect frame() const;
  void set_frame(QRect frame);
  // Puts the frame's top-left corner at `top_left`. A window that is not shown yet has no decorations to go by:
  // it is placed again once the window system reports them, so the frame (and so the title bar) ends up there.
  void place(QPoint top_left);
  // True while a place asked for is still being carried out: the window may yet move by itself, as it does when the
  // window manager's decorations arrive after the show.
  bool placing() const { return pending_place_.has_value(); }

  // Shows or hides the window. A window shown again right after a hide can be caught by the window manager still
  // carrying out the hide: it takes the window on for the earlier show, the new map asks for nothing (the window is
  // mapped already), and the manager then withdraws it for the hide, leaving it unmapped while it counts as shown.
  // A shown window that another client unmaps and the manager releases is therefore mapped again.
  void setVisible(bool visible) override;

  // Kept as the window's look: the decorations stay the window system's.
  void set_title_bar_style(TitleBarStyle style) { title_bar_style_ = style; }
  TitleBarStyle title_bar_style() const { return title_bar_style_; }
  void set_background(std::optional<QColor> colour);
  std::optional<QColor> background() const { return background_; }
  void set_skip_taskbar(bool on) { skip_taskbar_ = on; }
  bool skip_taskbar() const { return skip_taskbar_; }

 Q_SIGNALS:
  void window_event(ui_engine::WindowEvent event);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  bool nativeEvent(const QByteArray& event_type, void* message, qintptr* result) override;

 private:
  struct FrameNow {
    bool decorated = false;
    QPoint frame_top_left;
    QPoint content_top_left;
  };
  FrameNow frame_now() const;
  void move_frame_to(QPoint top_left, const FrameNow& now);
  void settle_placement();
  void keep_mapped();

  std::optional<QPoint> pending_place_;
  int place_attempts_ = 0;
  int place_moves_ = 0;
  // The point of the last show in the exchange with the window system, while shown.
  std::optional<std::uint32_t> shown_mark_;
  bool map_check_running_ = false;
  int map_checks_ = 0;
  int maps_again_ = 0;
  bool prevent_close_ = false;
  bool closing_now_ = false;
  bool movable_ = true;
  bool resizable_ = true;
  bool skip_taskbar_ = false;
  TitleBarStyle title_bar_style_ = TitleBarStyle::kNormal;
  std::optional<QColor> background_;
};

}  // namespace velmora::platform::ui_engine
