/*
 * Draws the session icon with its dormant look and dresses the session menu and its actions. The
 * icon keeps brightness and state; its constructor and both setters go through redraw, which
 * renders pixmap, tooltip, accessible name and dormant property together so that they agree. The
 * menu functions keep nothing and take the brightness as an argument, so a change of appearance
 * needs another call for each menu and action.
 */
#include "velmora/ui/desktop/widgets/velmora_session_menu.hpp"

#include <QAction>
#include <QMenu>
#include <QPainter>

#include "velmora/ui/desktop/widgets/velmora_icons.hpp"
#include "velmora/ui/desktop/widgets/velmora_theme.hpp"

namespace velmora::ui::desktop::widgets {

namespace {

common::Argb error_colour(common::Brightness b) { return b == common::Brightness::dark ? 0xFFFFB4AB : 0xFFBA1A1A; }

// The secondary text colour at 72 %.
common::Argb dormant_colour(common::Brightness b) {
  const common::Argb muted = VelmoraPalette::of(b).muted;
  // Rounds to 184 and replaces the palette colour's alpha instead of scaling it, which comes to
  // the same for an opaque colour.
  const auto alpha = static_cast<common::Argb>(0.72 * 255.0 + 0.5);
  return (muted & 0x00FFFFFFu) | (alpha << 24);
}

}  // namespace

bool velmoraSessionDormant(std::string_view visualState) {
  return visualState == "frozen" || visualState == "resuming";
}

QString velmoraSessionIconLabel(std::string_view visualState) {
  if (visualState == "resuming") return QStringLiteral("正在恢复画面");
  if (visualState == "frozen") return QStringLiteral("画面已休眠");
  return QStringLiteral("远程画面");
}

VelmoraSessionIcon::VelmoraSessionIcon(common::Brightness brightness, std::string visualState, QWidget* parent)
    : QLabel(parent), brightness_(brightness), state_(std::move(visualState)) {
  setObjectName(QStringLiteral("VelmoraSessionIcon"));
  setFixedSize(kBox, kBox);
  setAlignment(Qt::AlignCenter);
  redraw();
}

void VelmoraSessionIcon::setVisualState(std::string visualState) {
  // The frozen and resuming states look alike but differ in label, so only an equal string may
  // skip the redraw.
  if (visualState == state_) return;
  state_ = std::move(visualState);
  redraw();
}

void VelmoraSessionIcon::setBrightness(common::Brightness brightness) {
  if (brightness == brightness_) return;
  brightness_ = brightness;
  redraw();
}

void VelmoraSessionIcon::redraw() {
  const bool dormant = velmoraSessionDormant(state_);
  const VelmoraPalette palette = VelmoraPalette::of(brightness_);
  const common::Argb colour = dormant ? dormant_colour(brightness_) : palette.onSurface;
  const qreal ratio = devicePixelRatioF();
  // The pixmap is sized in device pixels while the painting below uses logical units: at ratio 2
  // it holds twice kBox in each direction. The ratio must be set before the painter starts, or the
  // drawing would fill only part of the box.
  QPixmap box(QSize(kBox, kBox) * ratio);
  box.setDevicePixelRatio(ratio);
  box.fill(Qt::transparent);
  {
    QPainter p(&box);
    p.setRenderHint(QPainter::Antialiasing);
    p.drawPixmap(QPointF((kBox - kSymbol) / 2.0, (kBox - kSymbol) / 2.0), symbol_pixmap("monitor", kSymbol, colour));
    if (dormant) {
      // The pause badge: two bars on a disc of the surface at the lower right corner.
      const QRectF badge(kBox - 9.0, kBox - 9.0, 9.0, 9.0);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor::fromRgba(palette.surface));
      p.drawEllipse(badge);
      p.setBrush(QColor::fromRgba(colour));
      // Offsets 2.5 and 5.0 with bars 1.5 wide leave 2.5 free on each side of the 9 wide disc and
      // 1.0 between the bars.
      p.drawRect(QRectF(badge.left() + 2.5, badge.top() + 2.0, 1.5, 5.0));
      p.drawRect(QRectF(badge.left() + 5.0, badge.top() + 2.0, 1.5, 5.0));
    }
  }
  setPixmap(box);
  const QString label = velmoraSessionIconLabel(state_);
  setToolTip(label);
  setAccessibleName(label);
  setProperty("velmoraDormant", dormant);
}

void velmoraSessionMenuLabel(QAction* action, std::string_view symbol, bool destructive, common::Brightness brightness) {
  if (action == nullptr) return;
  const common::Argb colour = destructive ? error_colour(brightness) : VelmoraPalette::of(brightness).muted;
  action->setIcon(QIcon(symbol_pixmap(symbol, 18, colour)));
  // A string_view need not end in a null byte, so the length is passed along.
  action->setProperty("velmoraSymbol", QString::fromUtf8(symbol.data(), static_cast<int>(symbol.size())));
  action->setProperty("velmoraDestructive", destructive);
}

void velmoraStyleSessionMenu(QMenu* menu, common::Brightness brightness) {
  if (menu == nullptr) return;
  const VelmoraPalette palette = VelmoraPalette::of(brightness);
  // The colours reach the sheet through name(), which writes #RRGGBB and drops the alpha.
  const QColor surface = QColor::fromRgba(palette.surface);
  const QColor text = QColor::fromRgba(palette.onSurface);
  // Compact text rows: no padding beyond the text's, no minimum size, no hover overlay (the selected row only
  // changes its text colour).
  menu->setStyleSheet(QStringLiteral("QMenu{background:%1;border:1px solid rgba(0,0,0,20);border-radius:8px;padding:4px;}"
                                     "QMenu::item{padding:4px 10px;color:%2;background:transparent;}"
                                     "QMenu::item:selected{color:%3;background:transparent;}")
                          .arg(surface.name(), text.name(), QColor::fromRgba(palette.primary).name()));
  menu->setProperty("velmoraSessionMenu", true);
}

}  // namespace velmora::ui::desktop::widgets
