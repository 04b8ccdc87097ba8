#pragma once
// The product's frame of a chat: the header bar (chat symbol, title, optional close button, optionally the drag
// handle of its window) and the floating chat window of a session, a rounded card holding the header over the chat
// page. The upstream frame of the same window is make_chat_window in floating_views.hpp; make_draggable_chat_window
// picks one by the look.

#include <QWidget>
#include <functional>
#include <string>

#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/desktop/widgets/floating_overlays.hpp"

class QPushButton;

namespace velmora::ui::desktop::widgets {

class DraggablePanel;

// VelmoraChatHeader: a bar 48 high with the chat symbol and "聊天消息" (semibold); with `onClose`, a close button
// (tooltip "关闭聊天") on the right. Whether the bar drags its window is the window's choice (it is the handle).
class VelmoraChatHeader : public QWidget {
 public:
  VelmoraChatHeader(const common::ThemeData& theme, std::function<void()> onClose, QWidget* parent = nullptr);
  // None when the header was made without a close action.
  QPushButton* closeButton() const { return close_; }

 private:
  QPushButton* close_ = nullptr;
};

// The card's numbers: corner radius 16, a thin side and a soft shadow in the panel's colours.
struct ChatCardLook {
  common::Argb fill, border, shadow;
  double radius = 16, shadow_dy = 4, shadow_blur = 16;
};
ChatCardLook chat_card_look(const common::ColorScheme& scheme);

// VelmoraChatWindow: the card with the header (its close runs `onClose`) over `chatPage`.
class VelmoraChatWindow : public QWidget {
 public:
  VelmoraChatWindow(const common::ThemeData& theme, QWidget* chatPage, std::function<void()> onClose,
                    QWidget* parent = nullptr);
  VelmoraChatHeader* header() const { return header_; }
  // The card's rectangle inside the widget (the rest is the shadow's room).
  QRectF card() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ChatCardLook look_;
  VelmoraChatHeader* header_ = nullptr;
};

// The size the chat model gives the floating chat window: 320 by 400 in the product, 250 by 350 otherwise.
struct ChatWindowSize {
  int width, height;
};
ChatWindowSize chat_window_size(bool product);

// DraggableChatWindow: an invalid stored position starts at `initial`; the panel is kept inside its parent and
// pushed back by a smaller one. In the product look the panel is a VelmoraChatWindow under the product theme in
// compact form whose header drags it; otherwise the upstream frame. `upstream` is the window's own theme.
DraggablePanel* make_draggable_chat_window(bool product, const common::ThemeData& upstream,
                                           DraggableKeyPosition& position, Position initial, QWidget* chatPage,
                                           std::function<void()> onClose,
                                           std::function<std::string(const std::string&)> translate, QWidget* parent);

}  // namespace velmora::ui::desktop::widgets
