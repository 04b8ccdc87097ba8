/*
 * Shows a popup menu inside a window and gives the caller a task that ends when the menu is gone.
 * showMenu puts a layer over the window, builds the menu on it, wraps a menu that is too tall in a
 * scroll area and then places the result near its anchor. An item's tap, a click on the layer and
 * Escape lead to the same close function, which deletes the layer with everything on it and
 * completes the task.
 */
#include "velmora/ui/desktop/widgets/popup_menu.hpp"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <cmath>
#include <limits>

#include "velmora/ui/runtime/completer.hpp"

namespace velmora::ui::desktop::widgets {

// Starts at the anchor's corner and pushes the menu back inside the chosen area. The anchor's
// right and bottom are distances from the window's far edges, so right to left, in a window 800
// wide, a right of 100 and a menu of 200 give x = 800 - 100 - 200 = 500.
QPoint popupMenuPosition(const RelativeRect& anchor, QSize window, QSize menu, Padding padding, bool rightToLeft,
                         const std::vector<QRect>& areas) {
  int y = anchor.top;
  int x = rightToLeft ? window.width() - anchor.right - menu.width() : anchor.left;
  const QRect anchor_rect(QPoint(anchor.left, anchor.top),
                          QPoint(window.width() - anchor.right, window.height() - anchor.bottom));
  QRect area(QPoint(0, 0), window);
  if (!areas.empty()) {
    // Takes the area whose centre is nearest to the anchor's centre. With no areas given, the
    // whole window is used.
    double best = std::numeric_limits<double>::infinity();
    const QPointF centre = QRectF(anchor_rect).center();
    for (const QRect& candidate : areas) {
      const QPointF c = QRectF(candidate).center();
      const double distance = std::hypot(c.x() - centre.x(), c.y() - centre.y());
      if (distance < best) {  // ties: the first one
        best = distance;
        area = candidate;
      }
    }
  }
  // Computed from the width because QRect::right() is one less than this edge.
  const int right = area.x() + area.width();
  const int bottom = area.y() + area.height();
  if (x < area.x() + padding.left) {
    x = area.x() + padding.left;
  } else if (x + menu.width() > right - padding.right) {
    // In an 800 wide window with no padding, a menu of 200 at x = 700 would end at 900, so it
    // moves to 600.
    x = right - menu.width() - padding.right;
  }
  if (y < area.y() + padding.top) {
    y = padding.top;
  } else if (y + menu.height() > bottom - padding.bottom) {
    // The top is not checked again after this, so the menu has to fit: 700 in a height of 600
    // would give y = -100. showMenu limits the height beforehand.
    y = bottom - menu.height() - padding.bottom;
  }
  return QPoint(x, y);
}

// Calls each item's child function once and takes what it needs from the entries, which are not
// kept.
PopupMenu::PopupMenu(std::vector<PopupMenuEntry> entries, QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("PopupMenu"));
  // A raised surface of its own colour, with no border that would widen it past its widest item.
  setFrameShape(QFrame::NoFrame);
  setAutoFillBackground(true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 8, 0, 8);
  column->setSpacing(0);
  // Ties the menu's size to its layout, so it cannot be stretched or squeezed.
  column->setSizeConstraint(QLayout::SetFixedSize);
  for (PopupMenuEntry& entry : entries) {
    if (auto* divider = std::get_if<PopupMenuDivider>(&entry)) {
      auto* box = new QWidget(this);
      box->setFixedHeight(divider->height);
      auto* line_layout = new QVBoxLayout(box);
      line_layout->setContentsMargins(0, 0, 0, 0);
      auto* line = new QFrame(box);
      line->setFrameShape(QFrame::HLine);
      line_layout->addWidget(line);
      column->addWidget(box);
      widgets_.push_back(box);
      continue;
    }
    auto& item = std::get<PopupMenuItem>(entry);
    auto* button = new QPushButton(this);
    button->setFlat(true);
    button->setEnabled(item.enabled);
    if (item.enabledSource) {
      QPointer<QPushButton> guard(button);
      // Stored in watches_ so that the listening lasts as long as the menu; the guard covers a
      // button destroyed earlier.
      watches_.push_back(item.enabledSource->listen([guard](const bool& on) {
        if (guard) guard->setEnabled(on);
      }));
    }
    button->setMinimumHeight(item.height);
    button->setAccessibleName(QStringLiteral("menu item"));
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(item.padding, 0, item.padding, 0);
    QWidget* child = item.child ? item.child() : new QLabel(button);
    child->setParent(button);
    child->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(child, 0, Qt::AlignLeft | Qt::AlignVCenter);
    // A QPushButton's size hint does not count the layout inside it, so the width is set by hand:
    // a child of 120 with a padding of 16 needs 152.
    button->setMinimumWidth(child->sizeHint().width() + 2 * item.padding);
    auto on_tap = item.onTap;
    const bool closes = item.closesMenu;
    // The tap handler runs before the close. onClose is looked up at the click, since showMenu
    // sets it only after this constructor.
    QObject::connect(button, &QPushButton::clicked, this, [this, on_tap, closes] {
      if (on_tap) on_tap();
      if (closes && onClose) onClose();
    });
    column->addWidget(button);
    widgets_.push_back(button);
  }
}

namespace {

// The modal layer over the window: a click on it closes the menu, as does Escape.
class MenuLayer final : public QWidget {
 public:
  explicit MenuLayer(QWidget* window) : QWidget(window) {
    setObjectName(QStringLiteral("PopupMenuLayer"));
    setGeometry(window->rect());
    setFocusPolicy(Qt::StrongFocus);
  }
  std::function<void()> dismiss;

 protected:
  void mousePressEvent(QMouseEvent*) override {
    if (dismiss) dismiss();
  }
  // Other keys stop here too and do not pass on to the window below.
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Escape && dismiss) dismiss();
  }
};

}  // namespace

runtime::Task<void> showMenu(QWidget* window, runtime::Scheduler& scheduler, std::vector<PopupMenuEntry> entries,
                             RelativeRect position, std::function<void(PopupMenu*)> opened) {
  // Not a coroutine itself: the entries are used up before the caller's wait begins.
  runtime::Completer<void> closed(scheduler);
  auto* layer = new MenuLayer(window);
  auto* menu = new PopupMenu(std::move(entries), layer);
  QPointer<MenuLayer> guard(layer);
  // Can be called from a click on a button inside the layer, so the layer is deleted later and not
  // on the spot. The completer is told here and again when the layer is destroyed, so it has to
  // accept repeated calls.
  auto close = [guard, closed] {
    if (guard) guard->deleteLater();
    closed.complete();
  };
  layer->dismiss = close;
  menu->onClose = close;
  // Ends the caller's wait even if the window is destroyed with the menu still open.
  QObject::connect(layer, &QObject::destroyed, [closed] { closed.complete(); });
  menu->adjustSize();
  const bool rtl = QGuiApplication::layoutDirection() == Qt::RightToLeft;
  // The menu is never taller than the window: a longer one scrolls inside a body of the window's height, so that
  // every entry can be reached and none is drawn above the window's top.
  QWidget* body = menu;
  if (menu->height() > window->height()) {
    auto* scroll = new QScrollArea(layer);
    scroll->setObjectName(QStringLiteral("PopupMenuScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setWidget(menu);
    // The scroll bar's width is added so that it does not cover the items.
    scroll->resize(menu->width() + scroll->verticalScrollBar()->sizeHint().width(), window->height());
    body = scroll;
  }
  body->move(popupMenuPosition(position, window->size(), body->size(), Padding{}, rtl));
  layer->show();
  layer->raise();
  // Without the focus the layer would not receive Escape.
  layer->setFocus();
  // Gets the menu itself, even when it sits inside the scroll area.
  if (opened) opened(menu);
  return closed.task();
}

}  // namespace velmora::ui::desktop::widgets
