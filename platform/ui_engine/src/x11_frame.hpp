#pragma once
// Where the window system really has a top-level window's frame. Qt's own idea of the frame (QWidget::pos(),
// frameGeometry()) is refreshed only when the window's content moves or resizes: a window manager that reparents
// the window into its frame without moving the content (a window placed by its content's corner, the static
// gravity Qt asks for once a window exists) leaves Qt believing there are no decorations at all.

#include <QPoint>
#include <QWidget>
#include <optional>

namespace ui_engine {

struct WindowSystemFrame {
  bool decorated = false;   // a window manager has put the window into a frame window of its own
  QPoint frame_top_left;    // the outermost frame window's corner on the root window (the content's while undecorated)
  QPoint content_top_left;  // the window's own (content) corner on the root window
};

// The frame as the X server has it. Nothing on another window system, for a window not created yet, or when X does
// not answer.
std::optional<WindowSystemFrame> window_system_frame(const QWidget& window);

}  // namespace ui_engine
