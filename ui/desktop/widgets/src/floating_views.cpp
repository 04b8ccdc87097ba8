/*
 * Builds the pieces that float over a page: a layer that blocks the mouse, a draggable panel with
 * two ready-made fillings, and a box of connection figures. A drag runs from the handle's mouse
 * events through eventFilter and drag into the DraggableKeyPosition, and place then moves the
 * widget to the position stored there. Parent resizes and keyboard changes end in place too, so
 * code that moves a panel should change the stored position first and call place after it. The
 * figures box is rebuilt from scratch on each update.
 */
#include "velmora/ui/desktop/widgets/floating_views.hpp"

#include <algorithm>

#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QInputMethod>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "velmora/ui/common/colors.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"

namespace velmora::ui::desktop::widgets {

using common::Argb;
using common::to_qcolor;

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

QString css(Argb colour) {
  const QColor c = to_qcolor(colour);
  // Style sheets take the alpha as a fraction here, so an alpha of 128 out of 255 is written as
  // 0.502.
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

QPushButton* icon_button(const std::string& symbol, int size, Argb colour, const QString& tooltip,
                         std::function<void()> action, QWidget* parent) {
  auto* button = new QPushButton(parent);
  button->setFlat(true);
  button->setIcon(QIcon(symbol_pixmap(symbol, size, colour)));
  button->setIconSize(QSize(size, size));
  button->setToolTip(tooltip);
  button->setStyleSheet(QStringLiteral("QPushButton{background:transparent;border:none;padding:0;}"));
  // The button is also the context object, so the connection ends with it. An empty action leaves
  // a button that does nothing.
  QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] {
    if (action) action();
  });
  return button;
}

}  // namespace

BlockableOverlay::BlockableOverlay(BlockableOverlayState& state, QWidget* underlying, QWidget* parent)
    : QWidget(parent), state_(state), underlying_(underlying), blocker_(new QWidget(this)) {
  setObjectName(QStringLiteral("blockableOverlay"));
  // The page becomes a child of the overlay and is deleted with it.
  if (underlying_ != nullptr) underlying_->setParent(this);
  blocker_->setObjectName(QStringLiteral("middleBlocker"));
  blocker_->setAttribute(Qt::WA_NoSystemBackground, true);
  blocker_->installEventFilter(this);
  // Raised after the page was reparented, so the blocker lies above it in the stacking order.
  blocker_->raise();
  // While not blocked, the layer is transparent to the mouse and the page below gets its events.
  // The current value is applied once by hand, and the listener handles the changes after that.
  auto apply = [this](bool blocked) { blocker_->setAttribute(Qt::WA_TransparentForMouseEvents, !blocked); };
  apply(state_.middleBlocked().get());
  subscription_ = state_.middleBlocked().listen([apply](const bool& blocked) { apply(blocked); });
}

void BlockableOverlay::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // No layout manages the two children, so both are stretched over the overlay by hand; the
  // blocker must cover the whole page to stop its events.
  if (underlying_ != nullptr) underlying_->setGeometry(rect());
  blocker_->setGeometry(rect());
}

bool BlockableOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == blocker_) {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
        // Only a plain press reports to the callback. The second press of a double click arrives
        // as a double-click event and is just swallowed.
        if (state_.onMiddleBlocked) state_.onMiddleBlocked();
        return true;
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseMove:
      case QEvent::Wheel:
        return true;  // the page below gets nothing
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

DraggablePanel::DraggablePanel(DraggableKeyPosition& position, int width, int height, bool checkScreenSize,
                               QWidget* parent)
    : QWidget(parent), position_(position), width_(width), height_(height), check_screen_size_(checkScreenSize) {
  setObjectName(QStringLiteral("draggablePanel"));
  resize(width_, height_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The whole panel is the handle until a caller names a smaller one.
  setDragHandle(this);
  // Watching the parent lets the panel be placed again when the parent changes size.
  if (parent != nullptr) parent->installEventFilter(this);
}

void DraggablePanel::setDragHandle(QWidget* handle) {
  // The old handle stops being watched first, so only one widget drives the drag. The new one must
  // not be null.
  if (handle_ != nullptr) handle_->removeEventFilter(this);
  handle_ = handle;
  handle_->installEventFilter(this);
  handle_->setCursor(Qt::SizeAllCursor);
}

void DraggablePanel::setContent(QWidget* content) { layout()->addWidget(content); }

void DraggablePanel::drag(double dx, double dy) {
  QWidget* p = parentWidget();
  if (p == nullptr) return;
  // The step is clamped to the parent: a panel 200 wide at x 700 in a parent 1000 wide, dragged by
  // 150, would end at 1050 and is put at 800 instead.
  const Position next = drag_step(position_.pos(), dx, dy, width_, height_, p->width(), p->height());
  // Stored before place(), which reads the position back from there. The write to storage is
  // delayed, so a long drag does not write at every step.
  position_.update(next);
  place();
  if (on_moved_) on_moved_(next);
}

// An empty function selects the built-in measure, which also follows the input method's signals.
// For a caller's own function nothing is connected here, so a new inset takes effect the next time
// place() runs.
void DraggablePanel::setCheckKeyboard(std::function<double()> bottomInset) {
  if (!bottomInset) {
    bottomInset = [this]() -> double {
      QInputMethod* input = QGuiApplication::inputMethod();
      QWidget* p = parentWidget();
      if (input == nullptr || p == nullptr || !input->isVisible()) return 0;
      const QRectF keyboard = input->keyboardRectangle();  // in the top-level window's coordinates
      if (keyboard.isEmpty()) return 0;
      // Compared in window coordinates, so only the part of the parent that the keyboard covers
      // counts. A parent bottom at 800 and a keyboard top at 500 give 300; a keyboard top at 850
      // gives 0.
      const double bottom = p->mapTo(p->window(), QPointF(0, p->height())).y();
      return std::max(0.0, bottom - keyboard.top());
    };
    if (QInputMethod* input = QGuiApplication::inputMethod()) {
      connect(input, &QInputMethod::keyboardRectangleChanged, this, &DraggablePanel::keyboardChanged);
      connect(input, &QInputMethod::visibleChanged, this, &DraggablePanel::keyboardChanged);
    }
  }
  bottom_inset_ = std::move(bottomInset);
}

void DraggablePanel::keyboardChanged() {
  // Read first, because place() updates the follower.
  const bool was_up = keyboard_.visible();
  place();
  // The build that sees the keyboard come only remembers the panel's place; the one after it moves the panel.
  if (!was_up && keyboard_.visible()) place();
}

// The keyboard goes first and the screen bounds second, so the bounds have the last word on the
// position. Both steps store their result before the widget is moved.
void DraggablePanel::place() {
  QWidget* p = parentWidget();
  if (p != nullptr && bottom_inset_) {
    const Position& at = position_.pos();
    // With a panel 300 high at y 400, a parent 800 high and an inset of 200, the sum is 900, so y
    // becomes 300. When the inset returns to 0, the y remembered as the keyboard came up is
    // restored.
    if (auto y = keyboard_.on_build(bottom_inset_(), at.y, height_, p->height())) position_.update(Position{at.x, *y});
  }
  // tryAdjust leaves 28 pixels free at the bottom: a panel 300 high in a parent 800 high goes no
  // lower than 472, although drag alone would allow 500.
  if (p != nullptr && check_screen_size_) position_.tryAdjust(width_, height_, 1, p->width(), p->height());
  const Position& at = position_.pos();
  // Only the widget is rounded to whole pixels. The stored position keeps its fractions, so small
  // drag steps add up without drift.
  setGeometry(static_cast<int>(std::lround(at.x)), static_cast<int>(std::lround(at.y)), width_, height_);
  raise();
}

bool DraggablePanel::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    place();
    // Not consumed: the parent still has to handle its own resize.
    return false;
  }
  if (watched == handle_) {
    // The handle sees every kind of event (cursor changes, paints): only the mouse ones are QMouseEvents.
    switch (event->type()) {
      case QEvent::MouseButtonPress:
        if (const auto* mouse = static_cast<QMouseEvent*>(event); mouse->button() == Qt::LeftButton) {
          dragging_ = true;
          // Screen positions from the handle's place now (it moves with the panel while dragged).
          last_ = handle_->mapToGlobal(mouse->position());
        }
        break;
      case QEvent::MouseMove:
        if (const auto* mouse = static_cast<QMouseEvent*>(event); dragging_ && (mouse->buttons() & Qt::LeftButton)) {
          // Taken before drag() moves the handle, as the event's position is relative to where the
          // handle is now.
          const QPointF now = handle_->mapToGlobal(mouse->position());
          drag(now.x() - last_.x(), now.y() - last_.y());
          // Each step is measured from the previous one, so the distances passed to drag() are
          // increments and not the total since the press.
          last_ = now;
          return true;
        }
        break;
      case QEvent::MouseButtonRelease:
        dragging_ = false;
        break;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

DraggablePanel* make_chat_window(const common::ThemeData& theme, DraggableKeyPosition& position, Position initial,
                                 int width, int height, QWidget* chatPage, std::function<void()> onClose,
                                 std::function<std::string(const std::string&)> translate, QWidget* parent) {
  // Without a usable stored place the initial one is taken, and update() also schedules it to be
  // stored.
  if (position.isInvalid()) position.update(initial);
  auto* panel = new DraggablePanel(position, width, height, true, parent);
  panel->setCheckKeyboard();
  panel->setObjectName(QStringLiteral("chatWindow"));
  auto* frame = new QWidget(panel);
  frame->setObjectName(QStringLiteral("chatFrame"));
  // The selector names the frame, so the border does not spread to the widgets inside it.
  frame->setStyleSheet(QStringLiteral("#chatFrame{border:1px solid %1;background:%2;}")
                           .arg(css(0xFFCCCCCC), css(theme.colorScheme.surface)));
  auto* column = new QVBoxLayout(frame);
  // The margin of one pixel keeps the children off the frame's border.
  column->setContentsMargins(1, 1, 1, 1);
  column->setSpacing(0);
  auto* bar = new QWidget(frame);
  bar->setObjectName(QStringLiteral("chatBar"));
  bar->setFixedHeight(38);
  const Argb hint = theme.hintColor.value_or(common::with_opacity(theme.colorScheme.onSurface, 60));
  bar->setStyleSheet(QStringLiteral("#chatBar{border-bottom:1px solid %1;}").arg(css(common::with_opacity(hint, 40))));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 0, 2, 0);
  auto* title = new QWidget(bar);
  title->setObjectName(QStringLiteral("chatTitle"));
  auto* title_row = new QHBoxLayout(title);
  title_row->setContentsMargins(15, 8, 15, 8);
  title_row->setSpacing(6);
  auto* bubble = new QLabel(title);
  bubble->setPixmap(symbol_pixmap("chat", 20, theme.colorScheme.primary));
  title_row->addWidget(bubble);
  title_row->addWidget(new QLabel(q(translate ? translate("Chat") : std::string("Chat")), title));
  // The effect sits on the title alone, so the close button keeps its full strength. It starts in
  // the unfocused look, and set_chat_focused finds the title by its object name, so the two names
  // have to match.
  auto* focus_look = new QGraphicsOpacityEffect(title);
  focus_look->setOpacity(0.4);
  title->setGraphicsEffect(focus_look);
  row->addWidget(title);
  row->addStretch(1);
  QPushButton* close = icon_button("close", 12, theme.colorScheme.onSurface,
                                   q(translate ? translate("Close") : std::string("Close")), std::move(onClose), bar);
  close->setObjectName(QStringLiteral("chatClose"));
  close->setFixedSize(32, 32);
  row->addWidget(close);
  column->addWidget(bar);
  if (chatPage != nullptr) {
    // The page now belongs to the frame and is deleted with it; its stretch gives it the height
    // left below the bar.
    chatPage->setParent(frame);
    column->addWidget(chatPage, 1);
  }
  panel->setContent(frame);
  // Only the bar drags the window, so pressing and selecting inside the chat page does not move
  // it.
  panel->setDragHandle(bar);
  panel->place();
  return panel;
}

void set_chat_focused(DraggablePanel& chat, bool focused) {
  if (auto* title = chat.findChild<QWidget*>(QStringLiteral("chatTitle"))) {
    // A panel without the named title or without the effect is left as it is.
    if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(title->graphicsEffect())) effect->setOpacity(focused ? 1.0 : 0.4);
  }
}

DraggablePanel* make_mobile_actions(DraggableKeyPosition& position, double scale, MobileActions actions, QWidget* parent) {
  // At a scale of 1.5 the panel is 300 by 68, since 67.5 rounds up, and its icons are 36 pixels.
  const int w = static_cast<int>(std::lround(200 * scale)), h = static_cast<int>(std::lround(45 * scale));
  // With the screen check off, place() does not pull this panel back inside the parent; only
  // dragging clamps it.
  auto* panel = new DraggablePanel(position, w, h, false, parent);
  panel->setObjectName(QStringLiteral("mobileActions"));
  auto* box = new QWidget(panel);
  box->setObjectName(QStringLiteral("mobileActionsBox"));
  box->setStyleSheet(QStringLiteral("#mobileActionsBox{background:%1;border-radius:%2px;}")
                         .arg(css(common::with_opacity(0xFF0071FF, 40)))
                         .arg(15 * scale));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  const int icon = static_cast<int>(std::lround(24 * scale));
  auto add = [&](const char* symbol, const char* name, std::function<void()> action) {
    QPushButton* b = icon_button(symbol, icon, 0xFFFFFFFF, QString(), std::move(action), box);
    b->setObjectName(QString::fromLatin1(name));
    // A stretch before each button, with those added after recent and hide, spreads the row evenly
    // at any scale.
    row->addStretch(1);
    row->addWidget(b);
  };
  add("arrowLeft", "back", std::move(actions.back));
  add("home", "home", std::move(actions.home));
  add("more", "recent", std::move(actions.recent));
  row->addStretch(1);
  auto* divider = new QWidget(box);
  divider->setObjectName(QStringLiteral("mobileDivider"));
  // At scale 1 the line is 45 - 20 = 25 pixels high. The lower bound stops a very small scale from
  // giving a negative height.
  divider->setFixedSize(2, std::max(0, h - 20));
  divider->setStyleSheet(QStringLiteral("background:white;"));
  row->addWidget(divider);
  add("chevronDown", "hide", std::move(actions.hide));
  row->addStretch(1);
  panel->setContent(box);
  panel->place();
  return panel;
}

QualityMonitorView::QualityMonitorView(bool product, QWidget* parent)
    : QWidget(parent), product_(product), layout_(new QVBoxLayout(this)) {
  setObjectName(QStringLiteral("qualityMonitor"));
  setMaximumWidth(200);
  layout_->setContentsMargins(8, 8, 8, 8);
  layout_->setSpacing(0);
  // Stays hidden until update_view has figures or a warning to show.
  hide();
}

void QualityMonitorView::update_view(bool figures, const std::optional<std::string>& warning,
                                     const std::vector<QualityRow>& rows) {
  // takeAt hands over the layout item, which must be deleted here. The widget is not owned by its
  // item and is released separately; a spacing item has none.
  while (QLayoutItem* item = layout_->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  // Kept for paintEvent, which picks the background by it.
  warned_ = warning.has_value();
  if (!figures && !warning) {
    hide();
    return;
  }
  if (warning) {
    auto* text = new QLabel(q(*warning), this);
    text->setObjectName(QStringLiteral("qualityWarning"));
    QFont f = text->font();
    f.setPixelSize(13);
    text->setFont(f);
    text->setStyleSheet(QStringLiteral("color:%1;").arg(css(0xFFE7EEF8)));
    // The stall text stays on one line; the others wrap.
    text->setWordWrap(*warning != "连接无响应，等待恢复");
    layout_->addWidget(text);
    if (figures) layout_->addSpacing(6);
  }
  if (figures) {
    for (const QualityRow& r : rows) {
      auto* line = new QWidget(this);
      auto* row = new QHBoxLayout(line);
      row->setContentsMargins(0, 0, 0, 0);
      // The figures carry what the core and the peer report (the codec's name among them): text, never markup.
      auto* label = new QLabel(q(r.label), line);
      label->setTextFormat(Qt::PlainText);
      label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
      label->setStyleSheet(QStringLiteral("color:%1;").arg(css(0xFFD2D2D2)));
      auto* value = new QLabel(q(r.value), line);
      value->setTextFormat(Qt::PlainText);
      // Named after the row, for example "value:Delay", so that a single figure can be found among
      // the children.
      value->setObjectName(QString::fromStdString("value:" + r.label));
      // Compared with the label as it came in the row, so a translated label would lose the green.
      value->setStyleSheet(QStringLiteral("color:%1;").arg(css(r.label == "Delay" ? 0xFF4CAF50 : 0xFFFFFFFF)));
      for (QLabel* l : {label, value}) {
        QFont f = l->font();
        f.setPixelSize(12);
        l->setFont(f);
      }
      // Label and value get equal weight, with a narrow gap between them.
      row->addWidget(label, 8);
      row->addStretch(1);
      row->addWidget(value, 8);
      layout_->addWidget(line);
    }
  }
  // The old rows have already left the layout, so the new size counts only the current ones.
  adjustSize();
  QWidget::show();
  update();
}

void QualityMonitorView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  // A warning gets a rounded, nearly opaque box; figures alone get a plain dark one with alpha 150
  // of 255, about 59 percent, so the picture shows through.
  if (warned_) {
    painter.setBrush(to_qcolor(0xE6263347));
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
  } else {
    painter.setBrush(QColor(0x21, 0x21, 0x21, 150));
    painter.drawRect(rect());
  }
}

}  // namespace velmora::ui::desktop::widgets
