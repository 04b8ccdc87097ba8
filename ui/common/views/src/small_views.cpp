/*
 * Small shared widgets: error displays, the preset-password warning, avatars, unread badges, radio
 * rows, a shield that blocks a child's input, and a watcher for the application becoming active
 * again. The make_ functions build a widget once from the values given, and some return null when
 * there is nothing to show, so their callers have to test. The error views and RemoteBlock stay
 * subscribed to observables and bring themselves up to date on each change. PresetPasswordWarning
 * shows a placeholder until its check coroutine has an answer from the core.
 */
#include "velmora/ui/common/views/small_views.hpp"

#include <QApplication>
#include <QCursor>
#include <QPointer>
#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/colors.hpp"
#include "velmora/ui/common/formatters.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::common::views {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

QString css(QColor c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

// Without a translator the key itself is shown.
std::string translated(const Translate& translate, const std::string& key) { return translate ? translate(key) : key; }

// A painted circle-or-rounded picture, scaled to cover its box.
class ClippedPicture final : public QWidget {
 public:
  // A radius of half the size clips to a circle; a smaller one gives rounded corners.
  ClippedPicture(QPixmap picture, int size, double radius, QWidget* parent)
      : QWidget(parent), picture_(std::move(picture)), radius_(radius) {
    setFixedSize(size, size);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), radius_, radius_);
    painter.setClipPath(clip);
    // The picture is scaled until it covers the box and the excess is cut evenly. In a box of 40,
    // a 200 by 100 picture becomes 80 by 40 and is drawn from x = -20, losing 20 on each side.
    const QPixmap cover = picture_.scaled(size(), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    painter.drawPixmap((width() - cover.width()) / 2, (height() - cover.height()) / 2, cover);
  }

 private:
  QPixmap picture_;
  double radius_;
};

}  // namespace

// A tool tip guesses its format from the text, and there is no setting to force plain text. Text
// that could pass for markup is therefore escaped and wrapped in a paragraph, so <b> shows as
// typed, and pre-wrap keeps its line breaks. Other text is returned unchanged.
QString plain_tooltip(const QString& text) {
  if (!Qt::mightBeRichText(text)) return text;
  return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

ErrorBanner::ErrorBanner(const ThemeData& theme, runtime::Observable<std::string>& error,
                         runtime::Observable<bool>& loading, std::function<void()> onClose, Translate translate,
                         QWidget* parent)
    : QWidget(parent), error_(error), loading_(loading), translate_(std::move(translate)) {
  setObjectName(QStringLiteral("errorBanner"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 14);
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("errorBar"));
  const ColorThemeExtension ext = theme.colorExtension
                                      ? *theme.colorExtension
                                      : (theme.colorScheme.brightness == Brightness::dark ? ColorThemeExtension::dark()
                                                                                          : ColorThemeExtension::light());
  bar->setStyleSheet(QStringLiteral("#errorBar{background:%1;}").arg(css(to_qcolor(ext.errorBannerBackground))));
  auto* row = new QHBoxLayout(bar);
  auto* info = new QLabel(QStringLiteral("ⓘ"), bar);
  info->setStyleSheet(QStringLiteral("color:%1;").arg(css(to_qcolor(0xFFF95151))));
  row->addWidget(info);
  text_ = new QLabel(bar);
  text_->setTextFormat(Qt::PlainText);  // an error may be an HTTP answer's body
  text_->setObjectName(QStringLiteral("errorText"));
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(text_, 1);
  auto* close = new QPushButton(QStringLiteral("✕"), bar);
  close->setObjectName(QStringLiteral("errorClose"));
  close->setFlat(true);
  close->setStyleSheet(QStringLiteral("QPushButton{background:transparent;border:none;padding:0 4px;}"));
  // The button only reports the click. The banner goes away when the error observable becomes
  // empty or loading turns true.
  QObject::connect(close, &QPushButton::clicked, close, [onClose = std::move(onClose)] {
    if (onClose) onClose();
  });
  row->addWidget(close);
  outer->addWidget(bar, 0, Qt::AlignHCenter);
  // Whether the banner shows depends on both observables, so both lead to refresh, and the call
  // after them sets the first state.
  error_sub_ = error_.listen([this](const std::string&) { refresh(); });
  loading_sub_ = loading_.listen([this](const bool&) { refresh(); });
  refresh();
}

// Centres a tip, a retry button and the error text between two stretches. Retry only calls back;
// the text changes when networkError does.
NetworkErrorView::NetworkErrorView(runtime::Observable<std::string>& networkError, std::function<bool()> lastAnswerHadError,
                                   std::function<void()> retry, Translate translate, QWidget* parent)
    : QWidget(parent), network_error_(networkError), last_answer_had_error_(std::move(lastAnswerHadError)) {
  setObjectName(QStringLiteral("netWorkErrorView"));
  auto* column = new QVBoxLayout(this);
  column->addStretch(1);
  tip_ = new QLabel(q(translated(translate, "network_error_tip")), this);
  tip_->setObjectName(QStringLiteral("networkErrorTip"));
  tip_->setAlignment(Qt::AlignCenter);
  tip_->setWordWrap(true);
  column->addWidget(tip_);
  auto* retry_button = new QPushButton(q(translated(translate, "Retry")), this);
  retry_button->setObjectName(QStringLiteral("networkErrorRetry"));
  QObject::connect(retry_button, &QPushButton::clicked, retry_button, [retry = std::move(retry)] {
    if (retry) retry();
  });
  column->addWidget(retry_button, 0, Qt::AlignHCenter);
  error_text_ = new QLabel(this);
  error_text_->setTextFormat(Qt::PlainText);  // an error may be an HTTP answer's body
  error_text_->setObjectName(QStringLiteral("networkErrorText"));
  error_text_->setAlignment(Qt::AlignCenter);
  error_text_->setWordWrap(true);
  error_text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont font = error_text_->font();
  font.setPixelSize(11);
  error_text_->setFont(font);
  error_text_->setStyleSheet(QStringLiteral("color:red;"));
  column->addWidget(error_text_);
  column->addStretch(1);
  subscription_ = network_error_.listen([this](const std::string&) { refresh(); });
  refresh();
}

void NetworkErrorView::refresh() {
  // The tip about the network is hidden when the callback says that the last answer carried an
  // error. Without a callback it stays visible. The callback is asked only during a refresh, so
  // its answer should be up to date before networkError changes.
  tip_->setVisible(!(last_answer_had_error_ && last_answer_had_error_()));
  error_text_->setText(q(network_error_.get()));
}

void ErrorBanner::refresh() {
  // An error that arrives during loading is held back and appears once loading ends. While the
  // banner is hidden the label keeps its old text, which is replaced before the next showing.
  const bool shown = !loading_.get() && !error_.get().empty();
  if (shown) {
    // The error string serves as the translation key.
    const QString text = q(translated(translate_, error_.get()));
    text_->setText(text);
    text_->setToolTip(plain_tooltip(text));
  }
  setVisible(shown);
}

QWidget* make_powered_line(const std::string& hideOption, Translate translate, std::function<void()> openHomePage,
                           QWidget* parent) {
  // Only an exact "Y" hides the line.
  if (hideOption == "Y") return nullptr;
  auto* box = new QWidget(parent);
  box->setObjectName(QStringLiteral("poweredBy"));
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 6, 0, 0);
  auto* label = new QLabel(q(translated(translate, "powered_by_me")), box);
  label->setObjectName(QStringLiteral("poweredText"));
  QFont f = label->font();
  f.setPixelSize(9);
  f.setUnderline(true);
  label->setFont(f);
  label->setCursor(Qt::PointingHandCursor);
  auto* half = new QGraphicsOpacityEffect(label);
  half->setOpacity(0.5);
  label->setGraphicsEffect(half);
  // A click opens the maker's home page.
  class Click final : public QObject {
   public:
    // Overrides eventFilter and adds no signals or slots, so this local class needs no Q_OBJECT,
    // which Qt does not support in local classes.
    explicit Click(std::function<void()> open, QObject* parent) : QObject(parent), open_(std::move(open)) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
      // Any mouse button counts, and the event still goes on to the label.
      if (event->type() == QEvent::MouseButtonRelease && open_) open_();
      return QObject::eventFilter(watched, event);
    }

   private:
    std::function<void()> open_;
  };
  // The label owns the filter, so both go away together.
  label->installEventFilter(new Click(std::move(openHomePage), label));
  layout->addWidget(label);
  return box;
}

QWidget* make_preset_password_panel(const std::string& removeWarningOption, Translate translate, QWidget* parent) {
  // The panel appears only for an exact "N"; other values give null. This is the opposite default
  // to make_powered_line, which shows its line unless told not to.
  if (removeWarningOption != "N") return nullptr;
  auto* panel = new QWidget(parent);
  panel->setObjectName(QStringLiteral("presetPasswordWarning"));
  panel->setStyleSheet(QStringLiteral("#presetPasswordWarning{background:%1;}").arg(css(to_qcolor(0xFFFFEB3B))));
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(8, 8, 8, 8);
  column->setSpacing(8);
  auto* title = new QLabel(q(translated(translate, "Security Alert")), panel);
  QFont f = title->font();
  f.setPixelSize(18);
  f.setBold(true);
  title->setFont(f);
  title->setAlignment(Qt::AlignCenter);
  auto* body = new QLabel(q(translated(translate, "preset_password_warning")), panel);
  body->setWordWrap(true);
  for (QLabel* l : {title, body}) l->setStyleSheet(QStringLiteral("color:%1;").arg(css(Qt::red)));
  column->addWidget(title);
  column->addWidget(body);
  return panel;
}

// Building the widget does not start the check: the ellipsis stays until check is run and
// answered.
PresetPasswordWarning::PresetPasswordWarning(bridge::ParlaneImpl* core, Translate translate, QWidget* parent)
    : QWidget(parent), core_(core), translate_(std::move(translate)) {
  setObjectName(QStringLiteral("presetPasswordCheck"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new QLabel(QStringLiteral("…"), this));  // waiting
}

runtime::Task<void> PresetPasswordWarning::check() {
  // The widget may be deleted while the coroutine waits for the core. The pointer has to be taken
  // before the wait and tested after it, before any member is touched.
  QPointer<PresetPasswordWarning> self(this);
  if (core_ == nullptr) co_return;
  auto preset = co_await core_->isPresetPassword();
  if (!self) co_return;
  QLayout* layout = self->layout();
  // takeAt hands over the layout item but not its widget, so the two are released separately. This
  // clears the ellipsis, or the result of an earlier check.
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  // Three outcomes: a failed call shows its reason, an answer of false leaves the widget empty,
  // and true goes on to the option that governs the panel.
  if (!preset) {
    // The core's reason as the characters it holds: a label would draw a text that looks like markup as rich text.
    auto* reason = new QLabel(QString::fromStdString("Error: " + preset.error().message), self);
    reason->setTextFormat(Qt::PlainText);
    layout->addWidget(reason);
    co_return;
  }
  if (!*preset) co_return;
  const std::string option = self->core_->mainGetBuildinOption("remove-preset-password-warning").value_or(std::string());
  // A null panel means that the option is not "N", and the widget then stays empty.
  if (QWidget* panel = make_preset_password_panel(option, self->translate_, self)) layout->addWidget(panel);
}

// Takes over fallback in either case: it is deleted when the avatar decodes, and otherwise moved
// to parent and returned. The caller must not use its own pointer to it afterwards, only the
// result, which is null when there is neither picture nor fallback.
QWidget* make_avatar_view(const std::string& avatar, int size, std::optional<double> radius, QWidget* fallback,
                          QWidget* parent) {
  const std::optional<std::vector<std::uint8_t>> bytes = avatar_data_url_bytes(avatar);
  QPixmap picture;
  // Bytes that do not decode end up as a null pixmap and so take the same path as no bytes at all.
  if (bytes && !picture.loadFromData(bytes->data(), static_cast<uint>(bytes->size()))) picture = QPixmap();
  if (picture.isNull()) {
    if (fallback != nullptr) fallback->setParent(parent);
    return fallback;
  }
  delete fallback;
  auto* view = new ClippedPicture(picture, size, radius.value_or(size / 2.0), parent);
  view->setObjectName(QStringLiteral("avatar"));
  return view;
}

// No count, zero and negative counts give a hidden label and not null, so a caller can place the
// badge without a test.
QLabel* make_unread_badge(std::optional<int> count, int size, int fontSize, QWidget* parent) {
  auto* badge = new QLabel(parent);
  badge->setObjectName(QStringLiteral("unreadBadge"));
  const int n = count.value_or(0);
  if (n < 1) {
    badge->hide();
    return badge;
  }
  badge->setText(QString::number(n));
  badge->setAlignment(Qt::AlignCenter);
  badge->setFixedSize(size, size);
  QFont f = badge->font();
  f.setPixelSize(fontSize);
  badge->setFont(f);
  // Half the size as the radius makes the square label a circle: a size of 12 gets 6px.
  badge->setStyleSheet(QStringLiteral("#unreadBadge{background:%1;color:white;border-radius:%2px;}")
                           .arg(css(to_qcolor(0xFFF44336)))
                           .arg(size / 2));
  return badge;
}

QWidget* make_unread_top_right(std::optional<int> count, const QPixmap& icon, QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setObjectName(QStringLiteral("unreadTopRight"));
  auto* picture = new QLabel(box);
  picture->setPixmap(icon);
  // Without an icon the box still takes 24 by 24, which leaves the badge a place to sit.
  const QSize s = icon.isNull() ? QSize(24, 24) : icon.deviceIndependentSize().toSize();
  picture->setGeometry(0, 0, s.width(), s.height());
  box->setFixedSize(s);
  QLabel* badge = make_unread_badge(count, 12, 8, box);
  // The 12 here is the badge size passed just above and has to change with it. On an icon 24 wide
  // the badge starts at x = 12 and ends at the right edge.
  badge->move(s.width() - 12, 0);
  badge->raise();
  return box;
}

QWidget* make_radio(const std::string& title, const std::string& value, const std::string& groupValue,
                    std::function<void(const std::string&)> onChanged, QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName(QStringLiteral("radioRow"));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new QLabel(q(title), row), 1);
  auto* radio = new QRadioButton(row);
  radio->setChecked(value == groupValue);
  // Without a change action the row is shown but cannot be chosen.
  radio->setEnabled(static_cast<bool>(onChanged));
  // clicked comes from the user and not from setChecked, so building the row does not call
  // onChanged. Qt unchecks other radio buttons only under the same parent, and here each sits in
  // its own row, so clearing the earlier choice is left to the caller.
  QObject::connect(radio, &QRadioButton::clicked, radio, [value, onChanged = std::move(onChanged)] {
    if (onChanged) onChanged(value);
  });
  layout->addWidget(radio);
  return row;
}

// The shield lies over the child and takes its mouse input while block is true. mask only adds the
// dimming: without it the shield blocks just the same but cannot be seen.
RemoteBlock::RemoteBlock(runtime::Observable<bool>& block, QWidget* child, bool mask, std::function<void()> onEnter,
                         QWidget* parent)
    : QWidget(parent), block_(block), child_(child), shield_(new QWidget(this)), on_enter_(std::move(onEnter)) {
  setObjectName(QStringLiteral("remoteBlock"));
  if (child_ != nullptr) child_->setParent(this);
  shield_->setObjectName(QStringLiteral("remoteBlockShield"));
  if (mask) {
    shield_->setAttribute(Qt::WA_StyledBackground, true);
    shield_->setStyleSheet(QStringLiteral("#remoteBlockShield{background:rgba(0,0,0,0.5);}"));
  }
  // The child was given its new parent after the shield was made, which puts it on top, so the
  // shield has to be raised over it.
  shield_->raise();
  apply(block_.get());
  subscription_ = block_.listen([this](const bool& blocked) { apply(blocked); });
}

void RemoteBlock::apply(bool blocked) {
  // The shield takes every press, move and wheel meant for the child; the child's widgets take no focus.
  shield_->setVisible(blocked);
  // Nothing to hand back while the child was never shielded (a page opening unblocked skips the walk).
  if (child_ == nullptr || (!blocked && !shielded_)) return;
  shielded_ = blocked;
  // findChildren returns the descendants at every depth but not the child itself, so that is added
  // by hand.
  QList<QWidget*> widgets = child_->findChildren<QWidget*>();
  widgets.prepend(child_);
  for (QWidget* w : widgets) {
    if (blocked) {
      // The policy is saved only once. If apply(true) runs twice, the second pass would otherwise
      // store NoFocus as the original, and unblocking would leave the widget unable to take focus.
      if (!w->property("velmoraFocusPolicy").isValid()) w->setProperty("velmoraFocusPolicy", static_cast<int>(w->focusPolicy()));
      w->setFocusPolicy(Qt::NoFocus);
    } else if (w->property("velmoraFocusPolicy").isValid()) {
      w->setFocusPolicy(static_cast<Qt::FocusPolicy>(w->property("velmoraFocusPolicy").toInt()));
      // Setting an invalid QVariant removes the property, so the next block saves the policy
      // afresh. Widgets added during a block have nothing saved and keep their own policy.
      w->setProperty("velmoraFocusPolicy", QVariant());
    }
  }
  if (blocked) {
    // Changing the policy does not take focus from a widget that already has it, so keys would
    // still reach it without this. Focus elsewhere in the window is left alone.
    QWidget* focus = window()->focusWidget();
    if (focus != nullptr && (focus == child_ || child_->isAncestorOf(focus))) focus->clearFocus();
  }
}

// No layout manages the child, so its size hints have to be passed on by hand.
QSize RemoteBlock::sizeHint() const { return child_ != nullptr ? child_->sizeHint() : QWidget::sizeHint(); }

QSize RemoteBlock::minimumSizeHint() const {
  return child_ != nullptr ? child_->minimumSizeHint() : QWidget::minimumSizeHint();
}

void RemoteBlock::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Child and shield always get the same rectangle, so no edge of the child stays uncovered.
  if (child_ != nullptr) child_->setGeometry(rect());
  shield_->setGeometry(rect());
}

void RemoteBlock::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  if (on_enter_) on_enter_();
}

void RemoteBlock::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  // Clearing the observable is enough: the subscription calls apply(false), which lifts the shield
  // and gives the focus policies back. Moving onto the child or the shield does not count as
  // leaving, since both lie inside this widget.
  block_.set(false);
}

// Starts from the present state, so an application that is already active does not count as
// resumed. The application object has to exist by now.
ResumeWatcher::ResumeWatcher(QObject* owner, std::function<void()> onResumed)
    : QObject(owner), on_resumed_(std::move(onResumed)), last_(QGuiApplication::applicationState()) {
  QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                   [this](Qt::ApplicationState state) { stateChanged(state); });
}

void ResumeWatcher::stateChanged(Qt::ApplicationState state) {
  const Qt::ApplicationState before = last_;
  // Stored before the callback runs, so a change of state during the callback is compared with the
  // right value. Active, inactive, active calls back once, while inactive to hidden does nothing.
  last_ = state;
  if (state == Qt::ApplicationActive && before != Qt::ApplicationActive && on_resumed_) on_resumed_();
}

}  // namespace velmora::ui::common::views
