#include "tab_view.hpp"

#include <QColor>
#include <QEnterEvent>
#include <QEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>

#include "velmora/ui/common/views/small_views.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"

namespace velmora::ui::desktop::widgets {

namespace {

// The product symbol of a tab icon's name (a standard glyph name, else a symbol of that name).
std::optional<std::string> tab_icon_symbol(const std::string& name) {
  if (std::optional<std::string> glyph = glyph_symbol(name)) return glyph;
  if (symbol_fragment(name)) return name;
  return std::nullopt;
}

void set_colour(QWidget* widget, QPalette::ColorRole role, common::Argb colour) {
  QPalette palette = widget->palette();
  if (palette.color(role).rgba() == colour) return;
  palette.setColor(role, QColor::fromRgba(colour));
  widget->setPalette(palette);
}

}  // namespace

TabView::TabView(DesktopTab&, int index, const TabInfo& tab, const QString& label, bool selected, bool divider,
                 double max_width, bool main_window, const TabLook& look, QWidget* parent)
    : QWidget(parent), index_(index), closable_(tab.closable), look_(look) {
  setObjectName(QString::fromStdString("tab:" + tab.key));
  const int height = main_window ? 27 : 28;
  setFixedHeight(height);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(10, 0, 5, 0);
  row->setSpacing(0);
  label_ = new QLabel(this);
  label_->setObjectName(QStringLiteral("label"));
  // A label is a peer's id or the name its device reports: one that looks like markup is shown as the text it
  // is, not drawn (with pictures from local files) as rich text.
  label_->setTextFormat(Qt::PlainText);
  const QFontMetrics metrics(label_->font());
  label_->setText(metrics.elidedText(label, Qt::ElideRight, static_cast<int>(max_width)));
  label_->setMaximumWidth(static_cast<int>(max_width));
  if (!main_window) label_->setToolTip(common::views::plain_tooltip(label));
  if (!tab.selectedIcon.empty() && !tab.unselectedIcon.empty()) {
    icon_ = new QLabel(this);
    icon_->setObjectName(QStringLiteral("icon"));
    icon_->setFixedSize(kIconSize, kIconSize);
    selected_symbol_ = tab_icon_symbol(tab.selectedIcon);
    unselected_symbol_ = tab_icon_symbol(tab.unselectedIcon);
  }
  if (look_.builder != nullptr && *look_.builder) {
    QWidget* content = (*look_.builder)(tab.key, icon_, label_, TabThemeConf{kIconSize});
    if (content != nullptr) row->addWidget(content);
    // What the builder did not place is not drawn.
    if (icon_ != nullptr && icon_->parentWidget() == this) icon_->hide();
    if (label_->parentWidget() == this) label_->hide();
  } else {
    if (icon_ != nullptr) {
      row->addWidget(icon_);
      row->addSpacing(5);
    }
    row->addWidget(label_);
  }
  row->addSpacing(10);
  // The close button's slot; the button itself is made when the pointer first comes over the tab.
  close_slot_ = new QWidget(this);
  close_slot_->setFixedSize(18, 18);
  row->addWidget(close_slot_);
  close_handler_ = tab.closeHandler;
  // A 1-pixel line inset 10 pixels at the top and the bottom.
  divider_ = new QFrame(this);
  divider_->setObjectName(QStringLiteral("divider"));
  divider_->setFrameShape(QFrame::NoFrame);
  divider_->setFixedSize(1, height - 20);
  divider_->setAutoFillBackground(true);
  set_colour(divider_, QPalette::Window, look_.theme.dividerColor);
  // A hidden divider keeps its place: a new selection then moves no tab of the strip (and redraws only the tabs
  // beside the old and new selection).
  QSizePolicy keep = divider_->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  divider_->setSizePolicy(keep);
  row->addWidget(divider_, 0, Qt::AlignVCenter);
  key_ = tab.key;
  on_tap_ = tab.onTap;
  restyle(selected, divider);
}

void TabView::restyle(bool selected, bool divider) {
  divider_->setVisible(divider);
  // Only a divider that is shown counts as the tab's divider.
  divider_->setObjectName(divider ? QStringLiteral("divider") : QStringLiteral("hiddenDivider"));
  setProperty("selected", selected);
  // The background is painted here (no palette of the tab to change, which would reach every child).
  background_ = selected ? std::optional<common::Argb>(
                               look_.selectedBackground.value_or(look_.theme.selectedTabBackgroundColor))
                         : look_.unselectedBackground;
  set_colour(label_, QPalette::WindowText, selected ? look_.theme.selectedTextColor : look_.theme.unSelectedTextColor);
  if (icon_ != nullptr) icon_->setPixmap(iconPixmap(selected));
  if (close_ != nullptr) styleClose(selected);
  if (selected_ != selected) update();
  selected_ = selected;
}

QToolButton* TabView::closeButton() {
  if (close_ == nullptr) {
    close_ = new QToolButton(close_slot_);
    close_->setObjectName(QStringLiteral("close"));
    close_->setText(QStringLiteral("\u00d7"));
    close_->setAutoRaise(true);
    close_->setFixedSize(18, 18);
    close_->setVisible(hovered_ && closable_);
    styleClose(selected_);
    QObject::connect(close_, &QToolButton::clicked, this, [this] {
      if (close_handler_) {
        close_handler_();
      } else if (remove_self) {
        remove_self();
      }
    });
  }
  return close_;
}

void TabView::paintEvent(QPaintEvent*) {
  if (!background_ && !(selected_ && look_.selectedBorder)) return;
  QPainter painter(this);
  if (background_) painter.fillRect(rect(), QColor::fromRgba(*background_));
  if (selected_ && look_.selectedBorder) {
    painter.fillRect(QRect(0, height() - 1, width(), 1), QColor::fromRgba(*look_.selectedBorder));
  }
}

void TabView::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    tap_pending_ = true;
    tap_press_at_ = event->globalPosition().toPoint();
    event->accept();
    return;
  }
  QWidget::mousePressEvent(event);
}

void TabView::mouseMoveEvent(QMouseEvent* event) {
  if (tap_pending_ && (event->globalPosition().toPoint() - tap_press_at_).manhattanLength() > DesktopTab::kPanSlop) {
    tap_pending_ = false;
  }
  QWidget::mouseMoveEvent(event);
}

void TabView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  const bool tap = tap_pending_ && rect().contains(event->position().toPoint());
  tap_pending_ = false;
  event->accept();
  if (!tap) return;
  if (select_self) select_self();
  if (on_tap_) on_tap_();
}

const QPixmap& TabView::iconPixmap(bool selected) {
  std::optional<QPixmap>& cached = selected ? selected_pixmap_ : unselected_pixmap_;
  if (!cached) {
    const std::optional<std::string>& symbol = selected ? selected_symbol_ : unselected_symbol_;
    const common::Argb colour = selected ? look_.theme.selectedTabIconColor : look_.theme.unSelectedTabIconColor;
    cached = symbol ? symbol_pixmap(*symbol, kIconSize, colour) : QPixmap();
  }
  return *cached;
}

void TabView::styleClose(bool selected) {
  const common::Argb colour = selected ? look_.theme.selectedIconColor : look_.theme.unSelectedIconColor;
  if (close_colour_ == colour) return;
  close_colour_ = colour;
  close_->setIcon(QIcon(symbol_pixmap("close", 18, colour)));
  close_->setIconSize(QSize(18, 18));
  const QColor hover = QColor::fromRgba(look_.theme.closeHoverColor);
  close_->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 9px; background: transparent; }"
                                       "QToolButton:hover { background: %1; }")
                            .arg(hover.name(QColor::HexArgb)));
}

void TabView::set_hover(bool on) {
  hovered_ = on;
  if (on && closable_) closeButton();
  if (close_ != nullptr) close_->setVisible(on && closable_);
  if (on_hover) on_hover(on);
}

}  // namespace velmora::ui::desktop::widgets
