#pragma once
// A top-level window as the X server has it: where its frame really is, and whether a window manager holds it.
// Qt's own idea of the frame (QWidget::pos(), frameGeometry()) is refreshed only when the window's content moves or
// resizes: a window manager that reparents the window into its frame without moving the content (a window placed
// by its content's corner, the static gravity Qt asks for once a window exists) leaves Qt believing there are no
// decorations at all.

#include <QByteArray>
#include <QPoint>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora::platform::ui_engine {

struct WindowSystemFrame {
  bool decorated = false;   // a window manager has put the window into a frame window of its own
  QPoint frame_top_left;    // the outermost frame window's corner on the root window (the content's while undecorated)
  QPoint content_top_left;  // the window's own (content) corner on the root window
};

// The frame as the X server has it. Nothing on another window system, for a window not created yet, or when X does
// not answer.
std::optional<WindowSystemFrame> window_system_frame(const QWidget& window);

// A point in the app's exchange with the X server: an event caused by anything the server does after it (the app's
// later requests or another client's) carries this count or a later one. Nothing off X.
std::optional<std::uint32_t> window_system_mark();

// Whether `message` (a native event Qt hands to `window`) tells that the window was unmapped at or after `mark`:
// by another client, as the app's own unmaps before the mark carry earlier counts.
bool unmapped_since(const QWidget& window, const QByteArray& event_type, const void* message, std::uint32_t mark);

enum class MapStanding {
  kUnknown,   // not on X, not created, or X did not answer
  kMapped,    // mapped (shown, or inside a frame that is itself shown or not)
  kHeld,      // unmapped inside a window manager's frame (iconified, or the manager is still busy with it)
  kReleased,  // unmapped and a child of the root window again: no window manager holds it
};
MapStanding map_standing(const QWidget& window);

// Asks X to map the window again, with the _NET_WM_STATE entries (atom names) it is to be shown with: the window
// manager removes them when it withdraws a window, and it reads them when it takes the window on.
void map_again(const QWidget& window, const std::vector<std::string_view>& net_wm_states);

}  // namespace velmora::platform::ui_engine
