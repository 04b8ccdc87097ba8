/*
 * Shows one checkable card per keyboard layout and keeps the cards in step with an observable that
 * holds the chosen value. A click does not select anything by itself: it starts a coroutine that
 * asks the host, and only a yes writes the new value. That write notifies the listener set up in
 * the constructor, which calls refresh() to redraw the cards, so a change made elsewhere shows in
 * the same way.
 */
#include "velmora/ui/desktop/widgets/velmora_keyboard_layout.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include "velmora/ui/common/assets.hpp"

namespace velmora::ui::desktop::widgets {

namespace {

// An asset that cannot be loaded leaves a transparent picture of the same size, so the card keeps
// its layout. The inner scope ends the painter before the pixmap is returned.
QPixmap picture_of(const char* asset, QSize size) {
  QPixmap pixmap(size);
  pixmap.fill(Qt::transparent);
  if (auto bytes = common::load_asset(asset)) {
    QSvgRenderer renderer(*bytes);
    QPainter painter(&pixmap);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
  }
  return pixmap;
}

// Parameters are taken by value so that they live in the coroutine frame; the widget may be
// destroyed while the host is still deciding.
runtime::Task<void> choose_card(std::weak_ptr<bool> alive, VelmoraKeyboardLayout::Choose choose,
                                runtime::Observable<std::string>* chosen, std::string value) {
  runtime::Task<bool> asking = choose(value);
  const bool took = co_await asking;
  // The widget is checked after the wait, not before, because it may have gone in between. The
  // pointer is used only while the widget lives, so the observable must outlive the widget.
  if (took && !alive.expired()) chosen->set(value);
}

}  // namespace

// The value is what goes to the host and into the observable, and refresh() compares it exactly,
// so the spelling matters, including the space in "Not ISO".
const std::vector<KeyboardLayoutCard>& keyboardLayoutCards() {
  static const std::vector<KeyboardLayoutCard> cards = {
      {"ISO", "左 Shift 较短", "assets/velmora/kb_layout_iso.svg"},
      {"Not ISO", "左 Shift 较长", "assets/velmora/kb_layout_not_iso.svg"}};
  return cards;
}

VelmoraKeyboardLayout::VelmoraKeyboardLayout(runtime::Observable<std::string>& chosen, Choose choose, QWidget* parent)
    : QWidget(parent), chosen_(chosen), choose_(std::move(choose)) {
  setObjectName(QStringLiteral("VelmoraKeyboardLayout"));
  auto* v = new QVBoxLayout(this);
  auto* hint = new QLabel(QStringLiteral("按本机实体键盘布局选择，不影响中英文输入法。"), this);
  hint->setStyleSheet(QStringLiteral("color:#6b7787;"));
  v->addWidget(hint);
  auto* row = new QHBoxLayout();
  for (const KeyboardLayoutCard& card : keyboardLayoutCards()) {
    auto* button = new QPushButton(this);
    // Spaces are removed for the object name, so "Not ISO" becomes KeyboardLayout_NotISO; the
    // layoutValue property below keeps the exact value.
    button->setObjectName(QStringLiteral("KeyboardLayout_") + QString::fromUtf8(card.value).remove(QLatin1Char(' ')));
    // A checkable button flips its own state on a click before the clicked signal is sent, which
    // is why the handler starts with refresh().
    button->setCheckable(true);
    button->setIcon(QIcon(picture_of(card.picture, QSize(172, 72))));
    button->setIconSize(QSize(172, 72));
    button->setAccessibleName(QString::fromUtf8(card.value) + QStringLiteral("，") + QString::fromUtf8(card.subtitle));
    button->setProperty("layoutValue", QString::fromUtf8(card.value));
    button->setProperty("layoutSubtitle", QString::fromUtf8(card.subtitle));
    const std::string value = card.value;
    connect(button, &QPushButton::clicked, this, [this, value] {
      refresh();  // the card shows the chosen layout until the host has taken the new one
      // Hands over a weak reference and copies, so a pending question does not keep the widget
      // alive.
      runtime::start_detached(choose_card(alive_, choose_, &chosen_, value));
    });
    row->addWidget(button, 1);
    cards_.push_back(button);
  }
  v->addLayout(row);
  changes_ = chosen_.listen([this](const std::string&) { refresh(); });
  // The cards have no text until this first call, which has to come after the loop because it
  // walks cards_.
  refresh();
}

// choose_card() notices the end through expiry of its weak reference, so nothing else should hold
// a lasting shared copy of alive_.
VelmoraKeyboardLayout::~VelmoraKeyboardLayout() { *alive_ = false; }

// Looks up by the exact value, space included, and gives null for an unknown one.
QPushButton* VelmoraKeyboardLayout::card(const std::string& value) const {
  for (QPushButton* b : cards_) {
    if (b->property("layoutValue").toString().toStdString() == value) return b;
  }
  return nullptr;
}

// A chosen value that matches no card leaves all of them unchecked. setChecked() does not send
// clicked, so redrawing does not ask the host again.
void VelmoraKeyboardLayout::refresh() {
  for (QPushButton* b : cards_) {
    const bool on = b->property("layoutValue").toString().toStdString() == chosen_.get();
    b->setChecked(on);
    b->setText((on ? QStringLiteral("✓ ") : QStringLiteral("○ ")) + b->property("layoutValue").toString() +
               QStringLiteral("\n") + b->property("layoutSubtitle").toString());
    b->setStyleSheet(on ? QStringLiteral("QPushButton{border:1px solid #1764c5;background:rgba(23,100,197,24);}")
                        : QString());
  }
}

}  // namespace velmora::ui::desktop::widgets
