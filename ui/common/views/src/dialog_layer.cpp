#include "velmora/ui/common/views/dialog_view.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <optional>

#include "dialog_card_widgets.hpp"
#include "dialog_layer_cache.hpp"
#include "dialog_renderer.hpp"
#include "velmora/ui/common/dialog_frame.hpp"
#include "velmora/ui/common/views/qt_theme.hpp"

namespace velmora::ui::common::views {

namespace {

int dialog_key(int qt_key) {
  switch (qt_key) {
    case Qt::Key_Escape: return kKeyEscape;
    case Qt::Key_Return: return kKeyEnter;
    case Qt::Key_Enter: return kKeyKeypadEnter;
    case Qt::Key_Tab: return kKeyTab;
    default: return 0;
  }
}

// A control of the card (a box, a button) as a rebuild finds it again: a card drawn anew from the same dialog has
// the same controls in the same order, each a new widget.
struct ReachedControl {
  QByteArray kind;
  QString label;
  int rank = 0;  // among the card's controls of that kind and label
};

bool same_control(const QAbstractButton& control, const ReachedControl& reached) {
  return control.metaObject()->className() == reached.kind && control.text() == reached.label;
}

std::optional<ReachedControl> reached_control(QWidget& card, QWidget* focused) {
  auto* control = qobject_cast<QAbstractButton*>(focused);
  if (control == nullptr) return std::nullopt;
  ReachedControl reached{control->metaObject()->className(), control->text(), 0};
  for (QAbstractButton* other : card.findChildren<QAbstractButton*>()) {
    if (other == control) return reached;
    if (same_control(*other, reached)) ++reached.rank;
  }
  return std::nullopt;
}

QWidget* find_again(QWidget& card, const ReachedControl& reached) {
  int rank = 0;
  for (QAbstractButton* control : card.findChildren<QAbstractButton*>()) {
    if (same_control(*control, reached) && rank++ == reached.rank) return control;
  }
  return nullptr;
}

void install_filter(QObject* root, QObject* filter) {
  root->installEventFilter(filter);
  for (QObject* child : root->children()) install_filter(child, filter);
}

}  // namespace

using detail::CardFrame;
using detail::fill_in_bands;
using detail::Renderer;
using detail::settle_wrapping;

DialogLayer::DialogLayer(QtOverlay& overlay, DialogEntry& entry)
    : QWidget(&overlay), overlay_(overlay), entry_(&entry), cache_(std::make_unique<Cache>()) {
  setObjectName(QString::fromStdString("dialog:" + entry.tag()));
  setFocusPolicy(Qt::StrongFocus);
  // An obscured field shows each character as "•" (Qt's styles draw "●"). The rule sits on the layer: a line edit
  // under the window's style sheet ignores the same rule set on itself.
  setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 8226; }"));
  // The layer holds the focus while no field of the dialog asks for it (a message box): its keys follow the
  // dialog's rules too.
  installEventFilter(this);
  render();
}

DialogLayer::~DialogLayer() = default;

void DialogLayer::attach(DialogEntry& entry) {
  entry_ = &entry;
  setObjectName(QString::fromStdString("dialog:" + entry.tag()));
  render();
}

void DialogLayer::release() {
  entry_ = nullptr;
  if (card_ != nullptr) {
    card_->hide();
    // The card's widgets may be running the press that closed the dialog, and its editors' bindings live as long.
    std::shared_ptr<Cache> old(std::move(cache_));
    QObject::connect(card_, &QObject::destroyed, card_, [old] {});
    card_->deleteLater();
    card_ = nullptr;
  }
  cache_ = std::make_unique<Cache>();
}

void DialogLayer::render() {
  const ThemeData fallback = overlay_.dark() ? ThemeData{} : ThemeData{};
  const ThemeData& theme = overlay_.look().theme ? overlay_.look().theme() : fallback;
  const bool product = overlay_.look().product && overlay_.look().product();
  if (entry_ == nullptr) return;
  const CustomAlertDialog& body = entry_->body();
  const DialogFrame frame = frame_of(body, product);

  QWidget* focused = QApplication::focusWidget();
  const bool had_focus = focused != nullptr && card_ != nullptr && card_->isAncestorOf(focused);
  // A dialog drawn anew while it is open (a countdown's tick) must not throw a keyboard user off the box or button
  // they had reached back to the dialog on every tick. A build whose field asks for the focus still takes it (a
  // press that leads to the next step).
  const std::optional<ReachedControl> reached = had_focus ? reached_control(*card_, focused) : std::nullopt;
  // Editors that the new build takes over are moved out before the old card goes.
  for (auto& [controller, editor] : cache_->editors) {
    if (editor->widget) editor->widget->setParent(nullptr);
  }
  if (card_ != nullptr) {
    card_->hide();
    card_->deleteLater();
  }
  cache_->key_handlers.clear();
  cache_->first_autofocus = nullptr;
  cache_->may_wrap.clear();

  const QColor background = to_qcolor(theme.dialogBackgroundColor ? theme.dialogBackgroundColor : theme.colorScheme.surface);
  card_ = new CardFrame(this, background, to_qcolor(with_opacity(theme.colorScheme.onSurface, 8)), frame.radius);
  frame_radius_ = frame.radius;
  card_->setObjectName(QStringLiteral("dialogCard"));
  card_->setPalette(to_palette(theme));
  auto* layout = new QVBoxLayout(card_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  Renderer renderer(theme, overlay_.look(), *cache_);
  auto padded = [](QWidget* inner, const Insets& p) {
    auto* l = new QVBoxLayout();
    l->setContentsMargins(static_cast<int>(p.left), static_cast<int>(p.top), static_cast<int>(p.right),
                          static_cast<int>(p.bottom));
    l->addWidget(inner);
    return l;
  };
  if (body.title) {
    QWidget* title = renderer.render(*body.title, card_);
    // The frame's title style: its weight always, its size unless the title's text has a size of its own (a text
    // of the default size takes the frame's; msgBoxCommon's 21 stays).
    const int default_size = static_cast<int>(std::lround(TextNode{}.size));
    auto title_style = [&](QLabel* l) {
      QFont f = l->font();
      if (f.pixelSize() == default_size) f.setPixelSize(static_cast<int>(frame.title_size));
      f.setWeight(static_cast<QFont::Weight>(frame.title_weight));
      l->setFont(f);
    };
    for (QLabel* l : title->findChildren<QLabel*>()) title_style(l);
    if (auto* l = qobject_cast<QLabel*>(title)) title_style(l);
    layout->addLayout(padded(title, frame.title_padding));
  }
  if (frame.product) renderer.setDefaultText(ColorRole::muted);
  renderer.setCompact(frame.product && frame.message_style);
  QWidget* content = renderer.render(body.content, card_);
  renderer.setDefaultText(std::nullopt);
  content->setMinimumWidth(static_cast<int>(frame.min_content_width));
  content->setMaximumWidth(static_cast<int>(frame.content_width));
  Insets content_padding = frame.content_padding;
  if (!body.title && !frame.product) content_padding.top = 24;
  // The product frame lays every content out at its box's width (a message narrowed to its own); the upstream one
  // lets the content take what it needs up to that width.
  fixed_content_ = frame.product ? content : nullptr;
  fixed_width_ = static_cast<int>(std::max(frame.content_width, frame.min_content_width));
  fixed_sides_ = static_cast<int>(content_padding.left + content_padding.right);
  layout->addLayout(padded(content, content_padding));
  if (body.actions && !body.actions->empty()) {
    auto* row_layout = new QHBoxLayout();
    row_layout->setContentsMargins(static_cast<int>(frame.actions_padding.left), static_cast<int>(frame.actions_padding.top),
                                   static_cast<int>(frame.actions_padding.right),
                                   static_cast<int>(frame.actions_padding.bottom));
    row_layout->setSpacing(static_cast<int>(frame.action_gap));
    row_layout->addStretch(1);
    for (const Node& action : *body.actions) row_layout->addWidget(renderer.render(action, card_));
    layout->addLayout(row_layout);
  }
  install_filter(card_, this);
  settle_wrapping(cache_->may_wrap, false);
  place_card();
  card_->show();
  // The focus goes to the first field that asks for it, else to the dialog, on the next turn.
  QPointer<QWidget> target = cache_->first_autofocus ? cache_->first_autofocus.data() : static_cast<QWidget*>(this);
  QPointer<DialogLayer> self(this);
  if (had_focus && focused != nullptr && cache_->editors.size() > 0) {
    for (auto& [controller, editor] : cache_->editors) {
      if (editor->widget == focused) target = editor->widget;
    }
  }
  if (reached && cache_->first_autofocus == nullptr) {
    QWidget* again = find_again(*card_, *reached);
    if (again != nullptr && again->isEnabled() && (again->focusPolicy() & Qt::TabFocus)) target = again;
  }
  QTimer::singleShot(0, this, [self, target] {
    if (!self) return;
    if (target && !target->hasFocus()) target->setFocus(Qt::OtherFocusReason);
  });
}

void DialogLayer::place_card() {
  if (card_ == nullptr) return;
  if (fixed_content_) {
    // The overlay's width: a layer made for this dialog is given its size only after its first build.
    const int room = parentWidget() != nullptr ? parentWidget()->width() : width();
    fixed_content_->setFixedWidth(std::min(fixed_width_, std::max(0, room - 48 - fixed_sides_)));
  }
  QSize hint = card_->sizeHint();
  if (hint.width() > width() - 48) {
    // Too narrow for the card as it is: every text may wrap now.
    settle_wrapping(cache_->may_wrap, true);
    hint = card_->sizeHint();
  }
  const int w = std::min(hint.width(), std::max(0, width() - 48));
  const int h = std::min(hint.height(), std::max(0, height() - 56));
  card_->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
}

void DialogLayer::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place_card();
}

void DialogLayer::paintEvent(QPaintEvent* event) {
  // One translucent fill of what needs painting; nothing else is drawn by the layer itself.
  // The inside of the card (all but its rounded corners) covers the mask: it is left out.
  QRegion area(event->rect());
  if (card_ != nullptr && card_->isVisible()) {
    const QRect c = card_->geometry();
    const int r = static_cast<int>(std::ceil(frame_radius_));
    area -= QRegion(c.adjusted(0, r, 0, -r)) + QRegion(c.adjusted(r, 0, -r, 0));
  }
  QPainter painter(this);
  const QColor mask = overlay_.dark() ? QColor(0, 0, 0, 0x73) : QColor(0, 0, 0, 0x1F);
  for (const QRect& part : area) fill_in_bands(painter, part, mask);
}

// The layer shows no focus of its own: taking or losing the focus must not repaint the whole window.
void DialogLayer::focusInEvent(QFocusEvent*) {}
void DialogLayer::focusOutEvent(QFocusEvent*) {}

void DialogLayer::mousePressEvent(QMouseEvent* event) { event->accept(); }

void DialogLayer::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (entry_ == nullptr) return;
  if (card_ != nullptr && card_->geometry().contains(event->position().toPoint())) entry_->pointer_up_inside();
  entry_->pointer_up_on_mask();
}

bool DialogLayer::eventFilter(QObject* watched, QEvent* event) {
  if (entry_ == nullptr) return QWidget::eventFilter(watched, event);
  if (event->type() == QEvent::MouseButtonRelease) {
    // The layer's own releases are the mask's (mouseReleaseEvent).
    if (watched != this) entry_->pointer_up_inside();
    return QWidget::eventFilter(watched, event);
  }
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return QWidget::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);
  const bool down = event->type() == QEvent::KeyPress;
  auto handler = cache_->key_handlers.find(watched);
  if (handler != cache_->key_handlers.end() && handler->second && handler->second(key->key(), down)) return true;
  const int mapped = dialog_key(key->key());
  if (mapped == 0) return QWidget::eventFilter(watched, event);
  // A multi-line editor takes Enter itself when the dialog has no submit.
  if ((mapped == kKeyEnter || mapped == kKeyKeypadEnter) && qobject_cast<QPlainTextEdit*>(watched) != nullptr &&
      !entry_->body().onSubmit) {
    return QWidget::eventFilter(watched, event);
  }
  const bool consumed = entry_->key_event(mapped, down);
  if (consumed && mapped == kKeyTab && down) {
    QWidget* from = QApplication::focusWidget();
    for (QWidget* next = from ? from->nextInFocusChain() : nullptr; next != nullptr && next != from;
         next = next->nextInFocusChain()) {
      if (card_->isAncestorOf(next) && next->isVisible() && next->isEnabled() && (next->focusPolicy() & Qt::TabFocus)) {
        next->setFocus(Qt::TabFocusReason);
        break;
      }
    }
  }
  return consumed;
}

}  // namespace velmora::ui::common::views
