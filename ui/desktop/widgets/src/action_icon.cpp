#include "velmora/ui/desktop/widgets/action_icon.hpp"

#include <QMouseEvent>
#include <QPainter>

#include "velmora/ui/desktop/widgets/velmora_icons.hpp"

namespace velmora::ui::desktop::widgets {

ActionIcon::ActionIcon(ActionIconOptions options, QWidget* parent) : QWidget(parent), options_(std::move(options)) {
  setFixedSize(options_.boxSize, options_.boxSize);
  setAttribute(Qt::WA_Hover);
  if (!options_.message.empty()) setToolTip(QString::fromStdString(options_.message));
  setAccessibleName(QString::fromStdString(options_.message));
  setCursor(options_.onTap ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

common::Argb ActionIcon::iconColor() const {
  if (!options_.onTap) return kInertColor;
  if (options_.isClose && hovered_) return 0xFFFFFFFF;
  return options_.theme.unSelectedIconColor;
}

void ActionIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (hovered_ && options_.onTap) {
    painter.fillRect(rect(), QColor::fromRgba(options_.isClose ? kCloseHoverColor : options_.theme.hoverColor));
  }
  const QPixmap icon = symbol_pixmap(options_.symbol, options_.iconSize, iconColor());
  painter.drawPixmap((width() - options_.iconSize) / 2, (height() - options_.iconSize) / 2, icon);
}

void ActionIcon::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void ActionIcon::leaveEvent(QEvent*) {
  hovered_ = false;
  pressed_ = false;
  update();
}

void ActionIcon::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  pressed_ = true;
  if (options_.onTapDown) options_.onTapDown(event->globalPosition().toPoint());
  event->accept();
}

void ActionIcon::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  const bool click = pressed_ && rect().contains(event->position().toPoint());
  pressed_ = false;
  event->accept();
  if (click && options_.onTap) options_.onTap();
}

ActionIcon* makeAddButton(const std::function<std::string(const std::string&)>& translate,
                          utils::ParlaneMultiWindowManager& manager, runtime::TaskSet& background,
                          common::TabbarTheme theme, QWidget* parent) {
  ActionIconOptions options;
  options.message = translate ? translate("New Connection") : std::string("New Connection");
  options.symbol = font_symbol("Tabbar", 0xE664).value_or("plus");
  options.theme = theme;
  options.onTap = [&manager, &background] {
    background.add([](utils::ParlaneMultiWindowManager* m) -> runtime::Task<void> {
      co_await m->call(utils::WindowType::Main, "main_window_on_top", runtime::Value(std::string()));
    }(&manager));
  };
  auto* button = new ActionIcon(std::move(options), parent);
  button->setObjectName(QStringLiteral("addButton"));
  return button;
}

}  // namespace velmora::ui::desktop::widgets
