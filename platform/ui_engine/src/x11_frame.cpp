#include "x11_frame.hpp"

#include <QGuiApplication>
#include <cstdlib>
#include <memory>
#include <xcb/xcb.h>

namespace ui_engine {
namespace {

struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

}  // namespace

std::optional<WindowSystemFrame> window_system_frame(const QWidget& window) {
  if (!window.isWindow() || !window.testAttribute(Qt::WA_WState_Created)) return std::nullopt;
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr) return std::nullopt;
  xcb_connection_t* connection = x11->connection();
  if (connection == nullptr) return std::nullopt;
  const auto own = static_cast<xcb_window_t>(window.internalWinId());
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

}  // namespace ui_engine
