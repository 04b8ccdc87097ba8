#include "x11_frame.hpp"

#include <QGuiApplication>
#include <cstdlib>
#include <memory>
#include <xcb/xcb.h>

namespace velmora::platform::ui_engine {
namespace {

struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

xcb_connection_t* x11_connection() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 != nullptr ? x11->connection() : nullptr;
}

// The window's own X id, 0 while it has none (or off X).
xcb_window_t x11_window(const QWidget& window) {
  if (!window.isWindow() || !window.testAttribute(Qt::WA_WState_Created)) return 0;
  return static_cast<xcb_window_t>(window.internalWinId());
}

xcb_atom_t atom(xcb_connection_t* connection, std::string_view name) {
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

}  // namespace

std::optional<WindowSystemFrame> window_system_frame(const QWidget& window) {
  xcb_connection_t* connection = x11_connection();
  if (connection == nullptr) return std::nullopt;
  const xcb_window_t own = x11_window(window);
  if (own == 0) return std::nullopt;

  // Climb from the window to the ancestor that sits on the root window: that is the window manager's frame
  // (a manager may nest the content in more than one window of its own).
  xcb_window_t root = 0;
  xcb_window_t top = own;
  bool on_root = false;
  for (int depth = 0; depth < 8 && !on_root; ++depth) {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection, xcb_query_tree(connection, top), nullptr));
    if (!tree || tree->parent == 0) return std::nullopt;
    root = tree->root;
    on_root = tree->parent == root;
    if (!on_root) top = tree->parent;
  }
  if (!on_root) return std::nullopt;
  Reply<xcb_translate_coordinates_reply_t> content(xcb_translate_coordinates_reply(
      connection, xcb_translate_coordinates(connection, own, root, 0, 0), nullptr));
  Reply<xcb_get_geometry_reply_t> frame(
      xcb_get_geometry_reply(connection, xcb_get_geometry(connection, top), nullptr));
  if (!content || !frame) return std::nullopt;
  const QPoint content_corner(content->dst_x, content->dst_y);
  // Not reparented yet: the decorations are still to come.
  if (top == own) return WindowSystemFrame{false, content_corner, content_corner};
  // A window's x/y on its parent are its outer corner's, its border included: the corner a user sees.
  return WindowSystemFrame{true, QPoint(frame->x, frame->y), content_corner};
}

std::optional<std::uint32_t> window_system_mark() {
  xcb_connection_t* connection = x11_connection();
  if (connection == nullptr) return std::nullopt;
  // A request that does nothing: its number is the mark (it goes out with the next flush).
  return xcb_no_operation(connection).sequence;
}

bool unmapped_since(const QWidget& window, const QByteArray& event_type, const void* message, std::uint32_t mark) {
  if (message == nullptr || event_type != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  if ((event->response_type & 0x7f) != XCB_UNMAP_NOTIFY) return false;
  const auto* unmap = static_cast<const xcb_unmap_notify_event_t*>(message);
  const xcb_window_t own = x11_window(window);
  if (own == 0 || unmap->window != own) return false;
  // An event carries the number of the app's last request the server had read when it sent the event.
  return static_cast<std::int32_t>(event->full_sequence - mark) >= 0;
}

MapStanding map_standing(const QWidget& window) {
  xcb_connection_t* connection = x11_connection();
  const xcb_window_t own = connection != nullptr ? x11_window(window) : 0;
  if (own == 0) return MapStanding::kUnknown;
  Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, own), nullptr));
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection, xcb_query_tree(connection, own), nullptr));
  if (!attributes || !tree) return MapStanding::kUnknown;
  if (attributes->map_state != XCB_MAP_STATE_UNMAPPED) return MapStanding::kMapped;
  return tree->parent == tree->root ? MapStanding::kReleased : MapStanding::kHeld;
}

void map_again(const QWidget& window, const std::vector<std::string_view>& net_wm_states) {
  xcb_connection_t* connection = x11_connection();
  const xcb_window_t own = connection != nullptr ? x11_window(window) : 0;
  if (own == 0) return;
  const xcb_atom_t state = atom(connection, "_NET_WM_STATE");
  std::vector<xcb_atom_t> entries;
  for (std::string_view name : net_wm_states) {
    if (const xcb_atom_t entry = atom(connection, name); entry != XCB_ATOM_NONE) entries.push_back(entry);
  }
  if (state != XCB_ATOM_NONE) {
    if (entries.empty()) {
      xcb_delete_property(connection, own, state);
    } else {
      xcb_change_property(connection, XCB_PROP_MODE_REPLACE, own, state, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(entries.size()), entries.data());
    }
  }
  xcb_map_window(connection, own);
  xcb_flush(connection);
}

}  // namespace velmora::platform::ui_engine
