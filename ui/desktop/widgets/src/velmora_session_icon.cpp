/*
 * Draws a monitor symbol on a label and marks a dormant session by a dimmed colour and a pause
 * badge. The constructor fixes the box size and then calls setState, which rebuilds tooltip,
 * accessible name and pixmap from the state string on each call. A state it does not know counts
 * as a live picture.
 */
#include "velmora/ui/desktop/widgets/velmora_session_icon.hpp"

#include <QPainter>
#include <algorithm>
#include <QPixmap>

#include "velmora/ui/desktop/widgets/velmora_icons.hpp"

namespace velmora::ui::desktop::widgets {

std::string velmoraSessionIconText(const std::string& state) {
  if (state == "resuming") return "正在恢复画面";
  if (state == "frozen") return "画面已休眠";
  return "远程画面";
}

bool velmoraSessionIconDormant(const std::string& state) { return state == "frozen" || state == "resuming"; }

VelmoraSessionIcon::VelmoraSessionIcon(const std::string& state, int size, const common::ThemeData& theme,
                                       QWidget* parent)
    : QLabel(parent), size_(size) {
  setObjectName(QStringLiteral("VelmoraSessionIcon"));
  setFixedSize(size + 2, size + 2);
  setAlignment(Qt::AlignCenter);
  setState(state, theme);
}

void VelmoraSessionIcon::setState(const std::string& state, const common::ThemeData& theme) {
  state_ = state;
  const QString text = QString::fromStdString(velmoraSessionIconText(state));
  setToolTip(text);
  setAccessibleName(text);
  const bool dormant = velmoraSessionIconDormant(state);
  Argb colour = theme.colorScheme.primary;
  if (dormant) {
    // The secondary text colour at 72 %.
    const Argb text_colour = theme.colorScheme.onSurfaceVariant.value_or(theme.colorScheme.onSurface);
    // Scales the colour's own alpha in integers, rounding down: 255 * 72 / 100 gives 183.
    const auto alpha = static_cast<Argb>(((text_colour >> 24) & 0xFFu) * 72u / 100u);
    colour = (alpha << 24) | (text_colour & 0x00FFFFFFu);
  }
  QPixmap box(size_ + 2, size_ + 2);
  box.fill(Qt::transparent);
  {
    // The inner scope ends this painter before setPixmap shares box with the label.
    QPainter painter(&box);
    painter.drawPixmap(1, 1, symbol_pixmap("monitor", size_, colour));
    if (dormant) {
      // The pause badge: two bars at the lower right corner.
      const int bar_h = std::max(3, size_ / 3);
      const int bar_w = std::max(1, size_ / 9);
      // For size 18 the bars are 6 high and 2 wide at x 13 and 17, which leaves a gap of one bar
      // width and a clear column at the right edge.
      const int right = size_ + 1, bottom = size_ + 1;
      painter.fillRect(right - 3 * bar_w, bottom - bar_h, bar_w, bar_h, QColor::fromRgba(colour));
      painter.fillRect(right - bar_w, bottom - bar_h, bar_w, bar_h, QColor::fromRgba(colour));
    }
  }
  setPixmap(box);
}

}  // namespace velmora::ui::desktop::widgets
