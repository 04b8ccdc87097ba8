/*
 * Shows the remote card in one of two forms: a switch and copy button for letting others in, or a
 * field and device list for connecting out. Button presses start detached coroutines on the state
 * object, which reports back through its changed callback, and rebuild() then brings the widgets
 * in line with the state. Pointers of the form not in use stay null, so shared methods test them.
 * Device rows are replaced only when something they show has changed. The card clears its
 * callbacks and alive flag when destroyed, because a dialog or coroutine may still be pending.
 */
#include "velmora/ui/desktop/pages/velmora_remote.hpp"

#include <QAccessible>
#include <QBoxLayout>
#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>
#include <algorithm>
#include <cmath>

#include "velmora/ui/common/dialog_body.hpp"
#include "velmora/ui/desktop/pages/velmora_controls.hpp"
#include "velmora/ui/desktop/pages/velmora_home.hpp"
#include "velmora/ui/desktop/widgets/velmora_clock_animation.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"
#include "velmora/ui/desktop/widgets/velmora_kit.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::desktop::pages {

namespace {

namespace kit = desktop::widgets;
using common::VelmoraDevice;

QString qs(const std::string& text) { return QString::fromStdString(text); }

QLabel* plain_label(const std::string& text, QWidget* parent) {
  auto* label = new QLabel(qs(text), parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

constexpr const char* kCopiedAnnouncement = "已复制。请私下传给要连接的电脑；首次连接需双方配对。";

}  // namespace

// ---- the access switch ----

VelmoraAccessSwitch::VelmoraAccessSwitch(const common::ThemeData& theme, bool value, std::function<void(bool)> onChanged,
                                         QWidget* parent)
    : QWidget(parent), theme_(theme), value_(value) {
  setObjectName(QStringLiteral("velmora-access-switch"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 64, 0);  // the switch is painted in the right 64 pixels
  auto* line = new QHBoxLayout();
  auto* icon = new QLabel(this);
  icon->setPixmap(kit::symbol_pixmap("link", 18, theme_.colorScheme.onSurface));
  line->addWidget(icon);
  auto* label = new QLabel(QStringLiteral("允许远程直连"), this);
  line->addWidget(label, 1);
  column->addLayout(line);
  caption_ = plain_label("", this);
  column->addWidget(caption_);
  setMinimumHeight(52);
  // Comes last because setState() writes to the caption label made above.
  setState(value, std::move(onChanged));
}

std::string VelmoraAccessSwitch::caption(bool value) {
  return value ? "已开启，可从其他网络连接此电脑。" : "已关闭，仍可使用局域网连接。";
}

// Replaces value and callback together. An empty callback makes the switch inert: clicks and keys
// then fall through to QWidget, and focus and cursor follow interactive().
void VelmoraAccessSwitch::setState(bool value, std::function<void(bool)> onChanged) {
  value_ = value;
  on_changed_ = std::move(onChanged);
  caption_->setText(qs(caption(value_)));
  // One control for assistive technology: a check box named by its label, with the line under it.
  setAccessibleName(QStringLiteral("允许远程直连"));
  setAccessibleDescription(qs(caption(value_)));
  setFocusPolicy(interactive() ? Qt::TabFocus : Qt::NoFocus);
  setCursor(interactive() ? Qt::PointingHandCursor : Qt::ArrowCursor);
  // The widget stays enabled even when it cannot be used; the dimmed track in paintEvent shows
  // that instead.
  setEnabled(true);
  update();
}

void VelmoraAccessSwitch::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && on_changed_) {
    // The callback is copied because running it can lead to rebuild() and setState(), which
    // replace on_changed_ during the call. The value is not flipped here: the switch moves when
    // the state reports the new value.
    auto change = on_changed_;
    change(!value_);
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

void VelmoraAccessSwitch::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Space || event->key() == Qt::Key_Return) && on_changed_) {
    // Copied for the same reason as in the mouse handler.
    auto change = on_changed_;
    change(!value_);
    return;
  }
  QWidget::keyPressEvent(event);
}

void VelmoraAccessSwitch::enterEvent(QEnterEvent* event) {
  hovered_ = interactive();
  update();
  QWidget::enterEvent(event);
}

void VelmoraAccessSwitch::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QWidget::leaveEvent(event);
}

void VelmoraAccessSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (hovered_) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(kit::hover_fill(theme_.colorScheme.primary, 0.06, true, true)));
    p.drawRoundedRect(rect(), 10, 10);
  }
  // For a switch 300 by 52 pixels the track starts at x 244, y 12 and ends at x 292, 8 pixels from
  // the right edge. This must stay within the 64 pixel margin that the constructor reserves.
  const QRectF track(width() - 56, (height() - 28) / 2.0, 48, 28);
  QColor on = QColor::fromRgba(theme_.colorScheme.primary);
  QColor off = QColor::fromRgba(kit::muted_of(theme_.colorScheme));
  if (!interactive()) {
    on.setAlphaF(0.45);
    off.setAlphaF(0.45);
  }
  p.setPen(Qt::NoPen);
  p.setBrush(value_ ? on : off);
  p.drawRoundedRect(track, 14, 14);
  p.setBrush(Qt::white);
  // The knob's centre sits 14 pixels from the track's end, half the track's height. With a radius
  // of 11 this leaves a rim of 3 pixels, and in the example above the centre moves between x 258
  // and x 278.
  const double knob_x = value_ ? track.right() - 14 : track.left() + 14;
  p.drawEllipse(QPointF(knob_x, track.center().y()), 11, 11);
}

// ---- the card ----

int VelmoraRemoteCard::importButtonWidth(double textScale) {
  // Grows with the text scale but not below 136: scale 1 computes 122 and gives 136, scale 1.5
  // gives 147 + 24 = 171.
  return std::max(136, static_cast<int>(std::lround(14 * textScale * 7 + 24)));
}

// The mode is read once here and decides which widgets exist for the card's whole life. Callbacks
// are set and rebuild() is run before the state starts, so the first change it reports finds
// finished widgets.
VelmoraRemoteCard::VelmoraRemoteCard(VelmoraRemoteCardDeps deps, QWidget* parent) : QWidget(parent), deps_(std::move(deps)) {
  state_ = std::make_unique<VelmoraRemoteState>(deps_.state);
  const bool connect_mode = state_->connectMode();
  setObjectName(connect_mode ? QStringLiteral("velmora-remote-connect") : QStringLiteral("velmora-remote-access"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, connect_mode && !deps_.noTopMargin ? 20 : 0, 0, 0);
  auto* content = new QWidget(this);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  column->addWidget(kit::make_section_heading(
      deps_.theme, connect_mode ? "跨网直连" : "远程接入", "network",
      std::string(connect_mode ? "添加其他网络里的电脑，保存后直接连接。" : "允许其他网络的电脑连接此电脑。")));
  missing_ = plain_label("远程组件缺失，请安装完整版本。局域网仍可使用。", content);
  missing_->setObjectName(QStringLiteral("velmora-remote-missing"));
  column->addWidget(missing_);
  if (!connect_mode) {
    switch_ = new VelmoraAccessSwitch(deps_.theme, false, nullptr, content);
    column->addWidget(switch_);
    auto* copy_row = new QHBoxLayout();
    copy_ = new QPushButton(QStringLiteral("复制连接信息"), content);
    copy_->setIcon(QIcon(kit::symbol_pixmap("copy", 16, deps_.theme.colorScheme.onSurface)));
    copy_->setMinimumHeight(40);
    connect(copy_, &QPushButton::clicked, this, [this] { runtime::start_detached(state_->copyInvitation()); });
    copy_row->addWidget(copy_);
    notice_ = new QLabel(QStringLiteral("已复制"), content);
    notice_->setObjectName(QStringLiteral("velmora-remote-copied"));
    notice_->setAccessibleName(QStringLiteral("已复制"));
    notice_->setAccessibleDescription(QString::fromUtf8(kCopiedAnnouncement));
    // The notice fades by opacity instead of being hidden, so it keeps its place in the row and
    // nothing shifts.
    notice_opacity_ = new QGraphicsOpacityEffect(notice_);
    notice_opacity_->setOpacity(0.0);
    notice_->setGraphicsEffect(notice_opacity_);
    notice_fade_ = std::make_unique<widgets::VelmoraClockAnimation>(
        deps_.state.scheduler, kNoticeIn, QEasingCurve(QEasingCurve::OutCubic), [this](double value) {
          // The animation's progress from 0 to 1 is mapped between two opacities: from 0.4 to 0,
          // progress 0.5 gives 0.2. One animation thus serves both directions.
          notice_opacity_->setOpacity(fade_from_ + (fade_to_ - fade_from_) * value);
        });
    copy_row->addWidget(notice_);
    copy_row->addStretch(1);
    column->addLayout(copy_row);
  } else {
    field_ = new QLineEdit(content);
    field_->setAccessibleName(QStringLiteral("对方的远程连接信息"));
    field_->setPlaceholderText(QStringLiteral("粘贴从对方 Velmora 复制的 VL1- 信息"));
    field_->setEchoMode(QLineEdit::Password);
    field_->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 8226; }"));  // "•"
    // No autocorrection, suggestions or learning on a text that carries a secret.
    field_->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase |
                                Qt::ImhHiddenText);
    field_->setMinimumHeight(48);
    connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) { state_->invitation = text.toStdString(); });
    import_ = new QPushButton(QStringLiteral("添加远程设备"), content);
    import_->setFixedHeight(48);
    import_->setFixedWidth(importButtonWidth(deps_.textScale));
    connect(import_, &QPushButton::clicked, this, [this] {
      // Reads the field once more, because textEdited does not report text that was set by code.
      state_->invitation = field_->text().toStdString();
      runtime::start_detached(state_->importInvitation());
    });
    // Return goes through the button, and click() does nothing on a disabled button, so both ways
    // of importing are blocked while saving.
    connect(field_, &QLineEdit::returnPressed, import_, &QPushButton::click);
    import_row_ = new QBoxLayout(QBoxLayout::LeftToRight);
    import_row_->setSpacing(10);
    import_row_->addWidget(field_, 1);
    import_row_->addWidget(import_, 0, Qt::AlignRight);
    column->addLayout(import_row_);
    rows_box_ = new QWidget(content);
    rows_box_->setObjectName(QStringLiteral("velmora-remote-list"));
    rows_ = new QVBoxLayout(rows_box_);
    rows_->setContentsMargins(0, 0, 0, 0);
    column->addWidget(rows_box_);
  }
  message_ = plain_label("", content);
  message_->setObjectName(QStringLiteral("velmora-remote-message"));
  column->addWidget(message_);
  outer->addWidget(new kit::VelmoraPanel(deps_.theme, content, 24, this));

  state_->changed = [this] { rebuild(); };
  state_->copied = [this] {
    // A change in opacity says nothing to a screen reader, so an alert is raised for the label,
    // whose accessible description holds the full announcement.
    QAccessibleEvent announce(notice_, QAccessible::Alert);
    QAccessible::updateAccessibility(&announce);
  };
  rebuild();
  state_->start();
}

// Clearing the flag stops a removal dialog that is answered later from using the state. The
// callbacks go first so that no late change reaches a half-destroyed card.
VelmoraRemoteCard::~VelmoraRemoteCard() {
  *alive_ = false;
  state_->changed = nullptr;
  state_->copied = nullptr;
}

void VelmoraRemoteCard::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The field and the button share a row from 300 pixels; below that the button stands right-aligned under it.
  if (import_row_ != nullptr) {
    import_row_->setDirection(event->size().width() >= 300 ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  }
}

double VelmoraRemoteCard::noticeOpacity() const { return notice_opacity_ != nullptr ? notice_opacity_->opacity() : 0.0; }

// Called from every rebuild(), so it returns at once unless the wanted visibility has changed;
// otherwise each state change would restart the fade. With reduced motion, a running fade is
// stopped and the end value is set directly.
void VelmoraRemoteCard::fadeNotice(bool in) {
  if (notice_ == nullptr || notice_visible_ == in) return;
  notice_visible_ = in;
  const double target = in ? 1.0 : 0.0;
  if (deps_.reduceMotion) {
    notice_fade_->stop();
    notice_opacity_->setOpacity(target);
    return;
  }
  // From wherever it stands (a copy during the fade-out turns it back), always easing out.
  fade_from_ = notice_opacity_->opacity();
  fade_to_ = target;
  notice_fade_->setDuration(in ? kNoticeIn : kNoticeOut);
  // At progress 0 the mapping gives fade_from_, the opacity now on screen, so restarting causes no
  // jump.
  notice_fade_->jumpTo(0);
  notice_fade_->forward();
}

// Brings the existing widgets in line with the state and can run at any moment between the
// constructor's first call and destruction. It may be called often, so the costly part, remaking
// the rows, is left for last and skipped where possible.
void VelmoraRemoteCard::rebuild() {
  VelmoraRemoteState& s = *state_;
  setVisible(s.available());  // hidden widgets take no space in their layout
  const bool ready = s.componentReady();
  missing_->setVisible(!ready);
  if (switch_ != nullptr) {
    std::function<void(bool)> change;
    // The callback stays empty while a save runs or the component is missing, which makes the
    // switch inert.
    if (!s.saving && ready) change = [this](bool on) { runtime::start_detached(state_->setAccess(on)); };
    switch_->setState(s.enabled(), std::move(change));
    copy_->setEnabled(s.enabled());
    fadeNotice(s.noticeShown);
  }
  if (field_ != nullptr) {
    // Written only when the texts differ, because setText moves the cursor and would disturb
    // typing.
    if (field_->text().toStdString() != s.invitation) field_->setText(qs(s.invitation));
    import_->setEnabled(!s.saving);
    import_->setText(s.saving ? QStringLiteral("正在保存…") : QStringLiteral("添加远程设备"));
  }
  message_->setText(qs(s.message));
  message_->setVisible(!s.message.empty());
  if (rows_ == nullptr) return;
  // Collects all that the rows show into one string: saving flag, id, name, subtitle, online mark,
  // connection state and star. An equal string means the rows can stay, which spares a press or
  // drag in progress. Whatever a row newly shows must be added here too, or its changes will not
  // appear.
  std::string shown = std::to_string(s.saving);
  for (const VelmoraDevice& p : s.peers()) {
    shown += "\n" + p.id.value_or("") + "|" + p.name.value_or("") + "|" + s.subtitle(p) + "|" + (p.online ? "1" : "0") +
             "|" + s.connectionState(p.id.value_or("")) + (s.favorites.count(p.id.value_or("")) ? "*" : "");
  }
  if (shown == shown_rows_) return;
  shown_rows_ = std::move(shown);
  rebuildRows();
}

// Removes all rows and makes one per peer, in the order of peers(). The layout holds nothing but
// rows, so a peer's index is also its layout position, which eventFilter() relies on.
void VelmoraRemoteCard::rebuildRows() {
  VelmoraRemoteState& s = *state_;
  while (QLayoutItem* item = rows_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();  // out of sight at once, also where no event loop runs the deletion soon
      // Deferred because a click or drag on one of these rows may have led here, with its event
      // still being handled. The layout item is not a QObject and belongs to the caller after
      // takeAt, so it is deleted directly.
      w->deleteLater();
    }
    delete item;
  }
  std::map<std::string, bool> stars;
  int index = 0;
  for (const VelmoraDevice& peer : s.peers()) {
    const std::string id = peer.id.value_or("");
    const std::string name = peer.name.value_or("");
    auto* row = new QWidget(rows_box_);
    row->setObjectName(QStringLiteral("velmora-remote-row"));
    row->setAccessibleName(qs(name));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 4, 0, 4);
    line->addWidget(new VelmoraDeviceStatusIcon(deps_.theme, s.connectionState(id), peer.online, row,
                                                deps_.state.scheduler, deps_.reduceMotion));
    auto* texts = new QVBoxLayout();
    auto* open = new QPushButton(qs(name), row);
    open->setFlat(true);
    open->setAccessibleName(qs(name));
    open->setEnabled(!s.saving);
    texts->addWidget(open);
    texts->addWidget(plain_label(s.subtitle(peer), row));
    line->addLayout(texts, 1);
    std::function<void()> toggle;
    // The id is captured by value, since the peer list may change before the star is pressed.
    // While a save runs, the button gets an empty callback.
    if (!s.saving) toggle = [this, id] { runtime::start_detached(state_->toggleFavorite(id)); };
    // The star starts from the look it showed in the rows made before, so a toggle is seen moving.
    const bool favorite = s.favorites.count(id) != 0;
    std::optional<bool> before;
    // A device with no earlier row has no previous look, so nothing is passed for it.
    if (auto was = shown_stars_.find(id); was != shown_stars_.end()) before = was->second;
    line->addWidget(new VelmoraFavoriteButton(deps_.theme, favorite, std::move(toggle), row, deps_.state.scheduler,
                                              deps_.reduceMotion, before));
    stars[id] = favorite;
    auto* remove = new QPushButton(QStringLiteral("删除"), row);
    remove->setIcon(QIcon(kit::symbol_pixmap("trash", 14, deps_.theme.colorScheme.onSurface)));
    remove->setEnabled(!s.saving);
    line->addWidget(remove);
    connect(open, &QPushButton::clicked, this, [this, id] {
      // Tests saving again at the moment of the click, in addition to the button's enabled state.
      if (!state_->saving) runtime::start_detached(state_->connectPeer(id));
    });
    connect(remove, &QPushButton::clicked, this, [this, peer] { confirmRemove(peer); });
    // Rows are drag handles: a press and a move reorder, the release puts the row where it ends.
    row->setProperty("remoteIndex", index);
    row->installEventFilter(this);
    // Mouse events go first to the child under the pointer, so each descendant carries the row's
    // index and the filter as well. This must come after all children of the row are made, or
    // later ones would not start a drag.
    for (QWidget* child : row->findChildren<QWidget*>()) {
      child->setProperty("remoteIndex", index);
      child->installEventFilter(this);
    }
    ++index;
    rows_->addWidget(row);
  }
  // Replaced as a whole, so stars of removed devices are forgotten.
  shown_stars_ = std::move(stars);
}

// Turns mouse events on rows into reordering. Press and move events are passed on, so buttons
// inside a row still work; a release is swallowed only after a real drag. Events that are not
// mouse events, or come from widgets without an index, go straight through.
bool VelmoraRemoteCard::eventFilter(QObject* watched, QEvent* event) {
  auto* widget = qobject_cast<QWidget*>(watched);
  const QVariant index = watched->property("remoteIndex");
  auto* mouse = dynamic_cast<QMouseEvent*>(event);
  if (widget == nullptr || !index.isValid() || mouse == nullptr) return QWidget::eventFilter(watched, event);
  // Positions arrive relative to whichever child was hit. Mapping them to the rows' container
  // makes press, move and row geometry comparable.
  const QPoint at = widget->mapTo(rows_box_, mouse->position().toPoint());
  if (event->type() == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton) {
    drag_from_ = index.toInt();
    drag_start_ = at;
    dragging_ = false;
  } else if (event->type() == QEvent::MouseMove && drag_from_ >= 0 && (mouse->buttons() & Qt::LeftButton)) {
    // A drag begins at 4 pixels of horizontal plus vertical movement, such as 2 right and 2 down,
    // and then stays a drag even if the pointer returns.
    dragging_ = dragging_ || (at - drag_start_).manhattanLength() >= 4;
    // The rows may have been remade with fewer entries since the press, so the index is checked
    // before use.
    if (dragging_ && drag_from_ < rows_->count()) {
      velmoraLiftRow(rows_->itemAt(drag_from_)->widget(), deps_.theme, true, deps_.reduceMotion);
    }
  } else if (event->type() == QEvent::MouseButtonRelease && drag_from_ >= 0) {
    const int from = drag_from_;
    const bool dragged = dragging_;
    if (from < rows_->count()) velmoraLiftRow(rows_->itemAt(from)->widget(), deps_.theme, false, deps_.reduceMotion);
    // The drag is ended before reorder() starts, because a change reported by the state can remake
    // the rows at once.
    drag_from_ = -1;
    dragging_ = false;
    if (dragged) {
      // This is an insertion point counted with the dragged row still in place, from 0 to the row
      // count. With row middles at 20, 60 and 100, dropping row 0 at y 70 gives from 0 and to 2.
      int to = 0;  // the rows whose middle lies above the drop point, the dragged one included
      for (int i = 0; i < rows_->count(); ++i) {
        QWidget* row = rows_->itemAt(i)->widget();
        if (row != nullptr && row->geometry().center().y() < at.y()) to = i + 1;
      }
      runtime::start_detached(state_->reorder(static_cast<std::size_t>(from), static_cast<std::size_t>(to)));
      return true;  // a drag is no click
    }
  }
  return QWidget::eventFilter(watched, event);
}

// Asks first and removes only on a clear yes. Does nothing without a dialog manager or while a
// save runs.
void VelmoraRemoteCard::confirmRemove(const VelmoraDevice& peer) {
  if (deps_.dialogs == nullptr || state_->saving) return;
  const std::string body = "移除“" + peer.name.value_or("") +
                           "”的连接信息和本机配对记录？若已有可验证的入站主控身份，也将撤销其接入资格，下次须本机重新允许。对方电脑的数据不受影响。";
  std::weak_ptr<bool> alive = alive_;
  // The coroutine lambda captures nothing and takes all it needs as parameters, which are copied
  // into its frame. Captures would live in the lambda object, which is gone at the end of this
  // statement while the dialog is still open.
  runtime::start_detached([](common::OverlayDialogManager* dialogs, VelmoraRemoteState* s, std::weak_ptr<bool> token,
                             std::string text_body, std::string id) -> runtime::Task<void> {
    auto asked = dialogs->show<bool>([text_body](common::DialogControls<bool>& controls) {
      return velmoraRemovalQuestion("移除远程设备", text_body, controls);
    });
    auto answer = co_await std::move(asked);
    if (!answer || !answer->value_or(false)) co_return;
    // The state pointer belongs to the card, which may have been destroyed while the dialog was
    // open, so the flag must be tested before the pointer is used.
    if (token.expired() || !*token.lock()) co_return;
    auto removed = s->remove(id);
    co_await std::move(removed);
  }(deps_.dialogs, state_.get(), alive, body, peer.id.value_or("")));
}

}  // namespace velmora::ui::desktop::pages
