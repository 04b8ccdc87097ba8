#include "velmora/ui/desktop/widgets/velmora_kit.hpp"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <qdrawutil.h>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "velmora/ui/common/assets.hpp"
#include "velmora/ui/common/colors.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"
#include "velmora/ui/desktop/widgets/velmora_theme.hpp"

namespace velmora::ui::desktop::widgets {

using common::Argb;
using common::to_qcolor;

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

bool dark(const common::ColorScheme& scheme) { return scheme.brightness == common::Brightness::dark; }

QString css(Argb colour) {
  const QColor c = to_qcolor(colour);
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

QLabel* text_label(const QString& text, double size, int weight, Argb colour, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont font = label->font();
  font.setPixelSize(static_cast<int>(std::lround(size)));
  font.setWeight(static_cast<QFont::Weight>(weight));
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, to_qcolor(colour));
  label->setPalette(palette);
  // The window's style sheet sets a text colour on every widget; this one keeps its own.
  label->setStyleSheet(QStringLiteral("color:%1;").arg(css(colour)));
  return label;
}

Argb text_of(const common::ThemeData& theme) {
  return theme.textTheme.bodyMedium.color.value_or(theme.colorScheme.onSurface);
}

// The product name painted with the brand gradient.
class GradientText final : public QWidget {
 public:
  GradientText(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
    font_ = font();
    font_.setPixelSize(19);
    font_.setWeight(QFont::Bold);
    font_.setLetterSpacing(QFont::AbsoluteSpacing, -0.3);
    const QFontMetricsF metrics(font_);
    setFixedSize(static_cast<int>(std::ceil(metrics.horizontalAdvance(text_))) + 2,
                 static_cast<int>(std::ceil(19 * 1.2)));
    setAccessibleName(text_);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const LinearGradient g = VelmoraBrandGradient::shader(QRectF(rect()));
    QLinearGradient gradient(g.start, g.end);
    gradient.setColorAt(0, to_qcolor(g.startColor));
    gradient.setColorAt(1, to_qcolor(g.endColor));
    painter.setFont(font_);
    painter.setPen(QPen(QBrush(gradient), 1));
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, text_);
  }

 private:
  QString text_;
  QFont font_;
};

// The page heading's two parts side by side, or the actions on a second run when they do not fit.
class PageHeading final : public QWidget {
 public:
  PageHeading(QWidget* titles, QWidget* actions, int trailingInset, int actionsDrop, QWidget* parent)
      : QWidget(parent), titles_(titles), actions_(actions), inset_(trailingInset), drop_(actionsDrop) {
    titles_->setParent(this);
    actions_->setParent(this);
    setMinimumHeight(72);
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override { return place(w, false); }
  QSize sizeHint() const override {
    const QSize t = titles_->sizeHint(), a = actions_->sizeHint();
    return {t.width() + 20 + a.width() + inset_, std::max(72, 12 + std::max(t.height(), drop_ + a.height()))};
  }
  bool wrapped() const { return wrapped_; }

 protected:
  void resizeEvent(QResizeEvent*) override { place(width(), true); }

 private:
  int place(int w, bool apply) const {
    const QSize t = titles_->sizeHint(), a = actions_->sizeHint();
    const int room = w - inset_;
    const bool wrap = t.width() + 20 + a.width() > room;
    int bottom;
    if (!wrap) {
      if (apply) {
        titles_->setGeometry(0, 12, t.width(), t.height());
        actions_->setGeometry(room - a.width(), 12 + drop_, a.width(), a.height());
      }
      bottom = 12 + std::max(t.height(), drop_ + a.height());
    } else {
      const int second = 12 + t.height() + 12;
      if (apply) {
        titles_->setGeometry(0, 12, std::min(t.width(), room), t.height());
        actions_->setGeometry(0, second, std::min(a.width(), room), a.height());
      }
      bottom = second + a.height();
    }
    if (apply) wrapped_ = wrap;
    return std::max(72, bottom);
  }

  QWidget* titles_;
  QWidget* actions_;
  int inset_, drop_;
  mutable bool wrapped_ = false;
};

}  // namespace

// A shadow as a few widening translucent outlines: enough for a soft edge without an effect that repaints the
// whole widget off screen.
void paint_soft_shadow(QPainter& painter, const QRectF& shape, double radius, double dy, double blur, QColor colour) {
  const int steps = 6;
  painter.setPen(Qt::NoPen);
  for (int i = steps; i >= 1; --i) {
    const double grow = blur / 2 * i / steps;
    QColor c = colour;
    c.setAlphaF(colour.alphaF() / steps);
    painter.setBrush(c);
    painter.drawRoundedRect(shape.translated(0, dy).adjusted(-grow, -grow, grow, grow), radius + grow, radius + grow);
  }
}

Argb muted_of(const common::ColorScheme& scheme) { return scheme.onSurfaceVariant.value_or(scheme.onSurface); }

Argb at_percent(Argb colour, double percent) { return common::with_opacity(colour, percent); }

PanelLook panel_look(const common::ColorScheme& scheme) {
  const bool d = dark(scheme);
  PanelLook look;
  look.fill = d ? at_percent(0xFF1B2A3D, 76) : at_percent(0xFFFFFFFF, 78);
  look.border = at_percent(scheme.onSurface, d ? 8 : 5.5);
  look.shadow = at_percent(0xFF244778, d ? 12 : 3.5);
  return look;
}

StatusLook status_look(const common::ColorScheme& scheme, bool positive) {
  const Argb c = positive ? (dark(scheme) ? 0xFF84D7AE : 0xFF24724D) : muted_of(scheme);
  return {c, at_percent(c, 7)};
}

BrandMarkLook brand_mark_look(double size) { return {size * 0.18, size * 0.29, size * 0.30}; }

LockupLayout lockup_layout(bool compact, const std::string& buildText) {
  LockupLayout layout;
  layout.mark_size = compact ? 38 : 48;
  layout.area_height = compact ? 66 : 48;
  layout.show_name = !compact;
  layout.show_badge = !buildText.empty();
  layout.centred = compact;
  layout.badge_left = compact ? 0 : 56;
  layout.badge_top = compact ? 44 : 0;
  return layout;
}

Argb hover_fill(Argb primary, double strength, bool enabled, bool hovered) {
  return enabled && hovered ? at_percent(primary, std::clamp(strength, 0.0, 1.0) * 100) : (primary & 0x00FFFFFF);
}

VelmoraPanel::VelmoraPanel(const common::ThemeData& theme, QWidget* child, int padding, QWidget* parent)
    : QWidget(parent), look_(panel_look(theme.colorScheme)) {
  setObjectName(QStringLiteral("velmoraPanel"));
  auto* layout = new QVBoxLayout(this);
  // Room for the shadow around the card.
  const int shade = static_cast<int>(look_.shadow_blur / 2);
  layout->setContentsMargins(padding + shade, padding + shade, padding + shade, padding + shade + static_cast<int>(look_.shadow_dy));
  if (child != nullptr) layout->addWidget(child);
}

void VelmoraPanel::paintCard(QPainter& painter, const PanelLook& look, QSize size) {
  painter.setRenderHint(QPainter::Antialiasing);
  const double shade = look.shadow_blur / 2;
  const QRectF card = QRectF(QPointF(0, 0), QSizeF(size)).adjusted(shade, shade, -shade, -shade - look.shadow_dy);
  paint_soft_shadow(painter, card, look.radius, look.shadow_dy, look.shadow_blur, to_qcolor(look.shadow));
  painter.setPen(QPen(to_qcolor(look.border), 1));
  painter.setBrush(to_qcolor(look.fill));
  painter.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), look.radius, look.radius);
}

void VelmoraPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Every curve lies within `corner` of the widget's sides (the widest shadow's corner, moved down by its offset);
  // between the corners each row and column of the card is the same all along, so one pixel of it stretches.
  const int corner = static_cast<int>(std::ceil(look_.radius + look_.shadow_blur + look_.shadow_dy)) + 4;
  const int piece = 2 * corner + 1;
  if (devicePixelRatioF() != 1.0 || width() < piece || height() < piece) {
    paintCard(painter, look_, size());
    return;
  }
  if (frame_.isNull()) {
    QPixmap frame(piece, piece);
    frame.fill(Qt::transparent);
    QPainter p(&frame);
    paintCard(p, look_, frame.size());
    p.end();
    frame_ = frame;
  }
  qDrawBorderPixmap(&painter, rect(), QMargins(corner, corner, corner, corner), frame_);
}

QWidget* make_section_heading(const common::ThemeData& theme, const std::string& title, const std::string& symbol,
                              const std::optional<std::string>& subtitle, std::optional<common::TextStyle> titleStyle,
                              QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setObjectName(QStringLiteral("sectionHeading"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  auto* icon = new QLabel(box);
  icon->setObjectName(QStringLiteral("sectionSymbol"));
  icon->setFixedWidth(22);
  icon->setAlignment(Qt::AlignCenter);
  icon->setPixmap(symbol_pixmap(symbol, 20, theme.colorScheme.primary));
  row->addWidget(icon);
  const common::TextStyle style = titleStyle.value_or(common::TextStyle{17, 1.4, std::nullopt, 600, std::nullopt, false});
  QLabel* t = text_label(q(title), style.size.value_or(17), style.weight.value_or(600),
                         style.color.value_or(text_of(theme)), box);
  t->setObjectName(QStringLiteral("sectionTitle"));
  row->addWidget(t, 1);
  column->addLayout(row);
  if (subtitle) {
    column->addSpacing(2);  // 2.5 rounded down: Qt lays out whole pixels
    QLabel* s = text_label(q(*subtitle), 12, 400, muted_of(theme.colorScheme), box);
    s->setObjectName(QStringLiteral("sectionSubtitle"));
    s->setWordWrap(true);
    s->setContentsMargins(32, 0, 0, 0);
    column->addWidget(s);
  }
  return box;
}

QWidget* make_page_heading(const common::ThemeData& theme, const std::string& title, const std::string& subtitle,
                           const std::vector<QWidget*>& actions, int trailingInset, QWidget* parent) {
  auto* titles = new QWidget();
  auto* column = new QVBoxLayout(titles);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  QLabel* t = text_label(q(title), 30, 700, text_of(theme), titles);
  t->setObjectName(QStringLiteral("pageTitle"));
  column->addWidget(t);
  QLabel* s = text_label(q(subtitle), theme.textTheme.bodyMedium.size.value_or(14), 400, muted_of(theme.colorScheme), titles);
  s->setObjectName(QStringLiteral("pageSubtitle"));
  column->addWidget(s);
  auto* row = new QWidget();
  row->setObjectName(QStringLiteral("pageActions"));
  auto* row_layout = new QHBoxLayout(row);
  row_layout->setContentsMargins(0, 0, 0, 0);
  row_layout->setSpacing(12);
  for (QWidget* action : actions) row_layout->addWidget(action);
  // Pushed down by 7 at the normal text scale.
  auto* heading = new PageHeading(titles, row, trailingInset, 7, parent);
  heading->setObjectName(QStringLiteral("pageHeading"));
  return heading;
}

VelmoraBrandMark::VelmoraBrandMark(int size, QWidget* parent) : QWidget(parent), size_(size) {
  setObjectName(QStringLiteral("brandMark"));
  const BrandMarkLook look = brand_mark_look(size);
  // The shadow reaches below and around the square.
  const int shade = static_cast<int>(std::ceil(look.shadow_blur / 2));
  setFixedSize(size + 2 * shade, size + 2 * shade + 3);
  setContentsMargins(shade, shade, shade, shade + 3);
  setAccessibleName(QStringLiteral("Velmora"));
  setAccessibleDescription(QStringLiteral("image"));
}

void VelmoraBrandMark::paintEvent(QPaintEvent*) {
  const BrandMarkLook look = brand_mark_look(size_);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF square(contentsRect().topLeft(), QSizeF(size_, size_));
  paint_soft_shadow(painter, square, look.radius, 3, look.shadow_blur, to_qcolor(at_percent(0xFF237FCA, 10)));
  QLinearGradient fill(square.topLeft(), square.bottomRight());
  fill.setColorAt(0, to_qcolor(0xFFFEFEFF));
  fill.setColorAt(1, to_qcolor(0xFFF2F8FD));
  painter.setPen(QPen(Qt::white, 1));
  painter.setBrush(fill);
  painter.drawRoundedRect(square.adjusted(0.5, 0.5, -0.5, -0.5), look.radius, look.radius);
  // The app's logo picture.
  const int inner = std::max(1, static_cast<int>(std::lround(size_ - 2 * look.padding)));
  const double ratio = devicePixelRatioF();
  QPixmap logo = common::render_svg(common::load_asset("assets/icon.svg").value_or(QByteArray()),
                                    std::max(1, static_cast<int>(std::lround(inner * ratio))));
  logo.setDevicePixelRatio(ratio);
  painter.drawPixmap(QRectF(square.left() + look.padding, square.top() + look.padding, inner, inner), logo,
                     QRectF(QPointF(0, 0), QSizeF(logo.size())));
}

VelmoraBrandLockup::VelmoraBrandLockup(const common::ThemeData& theme, const std::string& buildText, bool compact,
                                       std::function<void()> checkForUpdates, QWidget* parent)
    : QWidget(parent), check_(std::move(checkForUpdates)) {
  setObjectName(QStringLiteral("brandLockup"));
  const LockupLayout layout = lockup_layout(compact, buildText);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(compact ? 0 : 16, 0, 0, 0);
  column->setSpacing(0);
  auto* area = new QWidget(this);
  area->setObjectName(QStringLiteral("markArea"));
  area->setFixedHeight(layout.area_height);
  area->setMinimumWidth(layout.mark_size);
  mark_ = new VelmoraBrandMark(layout.mark_size, area);
  mark_->setCursor(Qt::PointingHandCursor);
  mark_->setAccessibleName(QStringLiteral("Velmora，检查更新"));
  mark_->setAccessibleDescription(QStringLiteral("button"));
  mark_->installEventFilter(this);
  // The mark's square sits at the area's top left (top centre when compact); its shadow margin hangs outside.
  const QMargins m = mark_->contentsMargins();
  mark_->move(-m.left(), -m.top());
  if (layout.show_badge) {
    badge_ = text_label(q(buildText), 10, 600, theme.colorScheme.primary, area);
    badge_->setObjectName(QStringLiteral("buildBadge"));
    badge_->setStyleSheet(QStringLiteral("color:%1;background:%2;border-radius:6px;padding:1px 6px;")
                              .arg(css(theme.colorScheme.primary), css(at_percent(theme.colorScheme.primary, 10))));
    badge_->adjustSize();
    badge_->move(layout.badge_left, layout.badge_top);
    // The area is as wide as the row: room for the badge beside the mark.
    area->setMinimumWidth(std::max(area->minimumWidth(), layout.badge_left + badge_->width()));
  }
  column->addWidget(area);
  if (layout.show_name) {
    column->addSpacing(9);  // 9.5 rounded down
    name_ = new GradientText(QStringLiteral("Velmora"), this);
    name_->setObjectName(QStringLiteral("productName"));
    column->addWidget(name_, 0, Qt::AlignLeft);
  }
  if (compact) {
    // Centred: the square and the badge follow the area's width.
    area->installEventFilter(this);
  }
}

bool VelmoraBrandLockup::eventFilter(QObject* watched, QEvent* event) {
  if (watched == mark_ && event->type() == QEvent::MouseButtonRelease) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton && mark_->rect().contains(mouse->position().toPoint()) && check_) check_();
    return true;
  }
  if (watched != mark_ && event->type() == QEvent::Resize) {
    auto* area = static_cast<QWidget*>(watched);
    const QMargins m = mark_->contentsMargins();
    const int side = mark_->width() - m.left() - m.right();
    mark_->move((area->width() - side) / 2 - m.left(), -m.top());
    if (badge_ != nullptr) badge_->move((area->width() - badge_->width()) / 2, badge_->y());
  }
  return QWidget::eventFilter(watched, event);
}

QLabel* make_status(const common::ThemeData& theme, const std::string& text, bool positive, QWidget* parent) {
  const StatusLook look = status_look(theme.colorScheme, positive);
  auto* label = new QLabel(q(text), parent);
  label->setObjectName(QStringLiteral("velmoraStatus"));
  QFont font = label->font();
  font.setPixelSize(12);
  label->setFont(font);
  // Radius 30 on a pill lower than 60: Qt draws a radius above half the height as none, so half the height it is.
  const int height = QFontMetrics(font).height() + 14;
  label->setStyleSheet(QStringLiteral("#velmoraStatus{color:%1;background:%2;border-radius:%3px;padding:7px 12px;}")
                           .arg(css(look.text), css(look.fill))
                           .arg(std::min(30, height / 2)));
  return label;
}

QPushButton* make_copy_chip(const common::ThemeData& theme, const std::string& label, std::function<void()> onPressed,
                            QWidget* parent) {
  const common::ColorScheme& scheme = theme.colorScheme;
  const common::ButtonStyle small = VelmoraTheme::smallAction(ThemeContext{theme});
  auto* button = new QPushButton(q(label), parent);
  button->setObjectName(QStringLiteral("copyChip"));
  button->setIcon(QIcon(symbol_pixmap("copy", 14, scheme.onSurface)));
  button->setIconSize(QSize(14, 14));
  button->setFixedHeight(32);
  QFont font = button->font();
  font.setPixelSize(static_cast<int>(small.text_style && small.text_style->size ? *small.text_style->size : 12));
  font.setWeight(QFont::DemiBold);
  button->setFont(font);
  button->setStyleSheet(QStringLiteral("#copyChip{background:transparent;color:%1;border:1px solid %2;border-radius:%3px;"
                                       "padding:0 %4px;}")
                            .arg(css(scheme.onSurface), css(at_percent(scheme.onSurface, 12)))
                            .arg(small.radius.value_or(6))
                            .arg(small.padding_h.value_or(16)));
  QObject::connect(button, &QPushButton::clicked, button, [onPressed = std::move(onPressed)] {
    if (onPressed) onPressed();
  });
  return button;
}

VelmoraHoverSurface::VelmoraHoverSurface(const common::ThemeData& theme, QWidget* child, double radius, double strength,
                                         bool enabled, int fadeMs, QWidget* parent)
    : QWidget(parent),
      primary_(theme.colorScheme.primary),
      radius_(radius),
      strength_(strength),
      enabled_(enabled),
      fade_ms_(fadeMs),
      current_(hover_fill(primary_, strength_, false, false)) {
  setObjectName(QStringLiteral("hoverSurface"));
  setAttribute(Qt::WA_Hover, true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (child != nullptr) layout->addWidget(child);
  fade_.setEasingCurve(QEasingCurve::OutCubic);
  QObject::connect(&fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    current_ = value.value<QColor>().rgba();
    update();
  });
}

void VelmoraHoverSurface::setEnabledFill(bool enabled) {
  enabled_ = enabled;
  animate_to(hover_fill(primary_, strength_, enabled_, hovered_));
}

void VelmoraHoverSurface::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  set_hovered(true);
}

void VelmoraHoverSurface::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  set_hovered(false);
}

void VelmoraHoverSurface::set_hovered(bool hovered) {
  hovered_ = hovered;
  animate_to(hover_fill(primary_, strength_, enabled_, hovered_));
}

void VelmoraHoverSurface::animate_to(Argb target) {
  fade_.stop();
  if (fade_ms_ <= 0 || target == current_) {
    current_ = target;
    update();
    return;
  }
  fade_.setDuration(fade_ms_);
  fade_.setStartValue(to_qcolor(current_));
  fade_.setEndValue(to_qcolor(target));
  fade_.start();
}

void VelmoraHoverSurface::paintEvent(QPaintEvent*) {
  if ((current_ >> 24) == 0) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(to_qcolor(current_));
  painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
}

QAction* add_submenu(QMenu& parent, const common::ThemeData& theme, const QString& label, QMenu* menu) {
  menu->setTitle(label);
  QAction* action = parent.addMenu(menu);
  // No icon of its own; the label in the muted colour. The arrow is the style's submenu arrow (a style sheet
  // can only take a picture file for it).
  action->setIconVisibleInMenu(false);
  parent.setStyleSheet(parent.styleSheet() + QStringLiteral("QMenu::item{color:%1;}").arg(css(muted_of(theme.colorScheme))));
  return action;
}

}  // namespace velmora::ui::desktop::widgets
