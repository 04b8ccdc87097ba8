/*
 * Shows the login accounts as a list of options the user can tick, with buttons to refresh and
 * save, on top of a shared card model that holds the real state. State flows down: the card's
 * changed callback runs show_state, which updates the texts and buttons and then lets
 * rebuild_options replace the option widgets. Clicks flow up into the card, and an option does not
 * change its own selection; it asks the card and is drawn anew. The card may outlive the panel, so
 * callbacks test a shared alive flag and the destructor detaches.
 */
#include "velmora/ui/desktop/pages/velmora_accounts_panel.hpp"

#include <QAccessible>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTransform>
#include <QVBoxLayout>
#include <algorithm>

#include "velmora/ui/desktop/widgets/velmora_icons.hpp"
#include "velmora/ui/desktop/widgets/velmora_kit.hpp"
#include "velmora/ui/models/velmora_accounts_card.hpp"

namespace velmora::ui::desktop::pages {

namespace {

namespace kit = desktop::widgets;

constexpr int kOptionGap = 12;
constexpr int kTurnMs = 450;
constexpr int kRefreshSymbol = 16;

QString qs(const std::string& text) { return QString::fromStdString(text); }
QColor colour(common::Argb argb) { return QColor::fromRgba(argb); }

QLabel* plain(const std::string& text, int pixel_size, bool semibold, QWidget* parent) {
  auto* label = new QLabel(qs(text), parent);
  // Account labels and the core's texts come from outside: never read as markup.
  label->setTextFormat(Qt::PlainText);
  QFont font = label->font();
  font.setPixelSize(pixel_size);
  if (semibold) font.setWeight(QFont::DemiBold);
  label->setFont(font);
  return label;
}

// The options, flowing left to right 12 apart: two to a line from 680, else one.
class AccountFlow final : public QWidget {
 public:
  explicit AccountFlow(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("velmoraAccountOptions"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Makes the parent layout ask heightForWidth, since the height depends on whether one or two
    // options fit on a line.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  // Replaces the list without deleting the previous widgets; the caller retires those. The items
  // are placed here at once because a new list at an unchanged size need not bring a resize event.
  void setItems(std::vector<QWidget*> items) {
    items_ = std::move(items);
    updateGeometry();
    place(width(), true);
  }
  bool hasHeightForWidth() const override { return true; }
  // The cast is harmless to the const promise: with apply false, place measures and moves nothing.
  int heightForWidth(int width) const override { return const_cast<AccountFlow*>(this)->place(width, false); }
  QSize sizeHint() const override { return QSize(680, heightForWidth(680)); }
  QSize minimumSizeHint() const override { return QSize(0, 0); }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    place(width(), true);
  }

 private:
  // Measures the options and, with apply, also positions them; returns the total height. At width
  // 680 a cell is 334 and 334 * 2 + 12 = 680 fits, so two share a line. At 679 the cell is the
  // full 679, so there is one per line.
  int place(int width, bool apply) {
    const int cell = velmora_account_option_width(std::max(width, 0));
    const int per_line = cell * 2 + kOptionGap <= width ? 2 : 1;
    int y = 0;
    for (std::size_t i = 0; i < items_.size(); i += static_cast<std::size_t>(per_line)) {
      int line = 0;
      for (int k = 0; k < per_line && i + static_cast<std::size_t>(k) < items_.size(); ++k) {
        QWidget* item = items_[i + static_cast<std::size_t>(k)];
        const int h = item->hasHeightForWidth() ? item->heightForWidth(cell) : item->sizeHint().height();
        if (apply) item->setGeometry(k * (cell + kOptionGap), y, cell, h);
        // The taller option sets the line's height, while its neighbour keeps its own height and
        // stays at the top.
        line = std::max(line, h);
      }
      y += line + kOptionGap;
    }
    // The loop adds a gap after the last line too, so it is taken off here: two lines of 60 leave
    // y at 144 and return 132.
    return items_.empty() ? 0 : y - kOptionGap;
  }

  std::vector<QWidget*> items_;
};

}  // namespace

// The division rounds down, so 681 also gives 334 and leaves one pixel unused. AccountFlow::place
// decides the number per line from this result, so the 680 limit lives here.
int velmora_account_option_width(int width) { return width >= 680 ? (width - kOptionGap) / 2 : width; }

// The selection is handed in and the methods below only read it; a changed selection arrives as a
// new widget from rebuild_options.
VelmoraAccountOption::VelmoraAccountOption(const common::ThemeData& theme, const models::VelmoraAccountEntry& entry,
                                           bool checked, bool removable, bool enabled,
                                           std::function<void(bool)> onChecked, std::function<void()> onRemove,
                                           QWidget* parent)
    : QWidget(parent),
      primary_(theme.colorScheme.primary),
      outline_(kit::at_percent(kit::muted_of(theme.colorScheme), 30)),
      checked_(checked),
      enabled_(enabled),
      on_checked_(std::move(onChecked)) {
  setObjectName(QStringLiteral("velmoraAccountOption"));
  setProperty("accountId", qs(entry.id));
  setEnabled(enabled);
  setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 10, 12, 10);
  row->setSpacing(10);
  box_ = new QCheckBox(this);
  box_->setObjectName(QStringLiteral("velmoraAccountCheck"));
  box_->setChecked(checked);
  box_->setAccessibleName(qs(entry.label));
  // The box is drawn from the selection; a click asks the card, which draws the options again.
  QObject::connect(box_, &QCheckBox::clicked, this, [this](bool) {
    // Qt has already flipped the box when clicked is emitted, so it is put back to the known
    // selection first. setChecked does not emit clicked, so this does not call itself again.
    box_->setChecked(checked_);
    if (on_checked_) on_checked_(!checked_);
  });
  row->addWidget(box_, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  QLabel* title = plain(entry.label, 14, true, this);
  title->setObjectName(QStringLiteral("velmoraAccountTitle"));
  texts->addWidget(title);
  QLabel* subtitle = plain(models::accountSubtitle(entry), 12, false, this);
  subtitle->setObjectName(QStringLiteral("velmoraAccountSubtitle"));
  QPalette muted = subtitle->palette();
  muted.setColor(QPalette::WindowText, colour(kit::muted_of(theme.colorScheme)));
  subtitle->setPalette(muted);
  texts->addWidget(subtitle);
  row->addLayout(texts, 1);
  if (removable) {
    remove_ = new QPushButton(QStringLiteral("移除"), this);
    remove_->setObjectName(QStringLiteral("velmoraAccountRemove"));
    remove_->setFlat(true);
    QObject::connect(remove_, &QPushButton::clicked, this, [onRemove = std::move(onRemove)] {
      if (onRemove) onRemove();
    });
    row->addWidget(remove_, 0, Qt::AlignVCenter);
  }
}

// Presses on the two labels reach this handler as well, because a plain QLabel does not accept
// them. The check box and the remove button take their own presses, so those do not also toggle
// the row.
void VelmoraAccountOption::mousePressEvent(QMouseEvent* event) {
  // The whole row is the tap target.
  if (event->button() == Qt::LeftButton && enabled_ && on_checked_) on_checked_(!checked_);
  // Still valid if the callback has replaced this option, because rebuild_options defers the
  // deletion with deleteLater.
  QWidget::mousePressEvent(event);
}

void VelmoraAccountOption::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Half a pixel inwards, so that the 1 pixel outline falls on whole pixels and is not cut off at
  // the widget's edge.
  const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(shape, 10, 10);
  const bool hovered = enabled_ && underMouse();
  common::Argb fill = kit::hover_fill(primary_, 0.045, enabled_, hovered);
  // Selection wins over hover: a checked row keeps the same fill under the mouse.
  if (checked_) fill = kit::at_percent(primary_, 8);
  painter.fillPath(path, colour(fill));
  painter.setPen(QPen(colour(checked_ ? primary_ : outline_), 1));
  painter.drawPath(path);
}

// Builds the widgets first, then connects them, and fills them from the card last. The card may be
// null: the initial texts then stay and the two buttons do nothing.
VelmoraAccountsPanel::VelmoraAccountsPanel(const common::ThemeData& theme,
                                           std::shared_ptr<models::VelmoraAccountsCard> card, bool reducedMotion,
                                           QWidget* parent)
    : QWidget(parent), theme_(theme), card_(std::move(card)), reduced_motion_(reducedMotion) {
  setObjectName(QStringLiteral("velmoraAccountsPanel"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);

  auto* top = new QHBoxLayout();
  top->setSpacing(0);
  top->addWidget(plain("所属电脑：", 14, false, this));
  computer_ = plain("此电脑", 14, true, this);
  computer_->setObjectName(QStringLiteral("velmoraAccountsComputer"));
  top->addWidget(computer_);
  top->addSpacing(8);
  refresh_ = new QPushButton(QStringLiteral("刷新账号"), this);
  refresh_->setObjectName(QStringLiteral("velmoraAccountsRefresh"));
  refresh_->setFlat(true);
  refresh_->setIconSize(QSize(kRefreshSymbol, kRefreshSymbol));
  top->addWidget(refresh_);
  top->addStretch(1);
  column->addLayout(top);
  column->addWidget(plain("以下是本机登录账号。连接时验证对应账号的系统密码。", 14, false, this));
  QLabel* hint = plain("保存需管理员验证。全部取消并保存，即关闭接入。", 12, false, this);
  QPalette muted = hint->palette();
  muted.setColor(QPalette::WindowText, colour(kit::muted_of(theme.colorScheme)));
  hint->setPalette(muted);
  column->addWidget(hint);
  flow_ = new AccountFlow(this);
  column->addWidget(flow_);
  // The column's own spacing of 10 is added to this 14, which makes 24 between the options and the
  // save button.
  column->addSpacing(24 - 10);
  save_ = new QPushButton(QStringLiteral("保存接入账号"), this);
  save_->setObjectName(QStringLiteral("velmoraAccountsSave"));
  save_->setMinimumHeight(36);
  column->addWidget(save_, 0, Qt::AlignLeft);
  message_ = plain("", 14, false, this);
  message_->setObjectName(QStringLiteral("velmoraAccountsMessage"));
  message_->setWordWrap(true);
  message_->hide();
  column->addWidget(message_);

  spin_.setStartValue(0.0);
  spin_.setEndValue(360.0);
  spin_.setDuration(kTurnMs);
  spin_.setEasingCurve(QEasingCurve::OutCubic);
  QObject::connect(&spin_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    angle_ = value.toDouble();
    paint_refresh_icon();
  });
  QObject::connect(&spin_, &QVariantAnimation::finished, this, [this] {
    // The turn ends at 360, which is not 0, so without this reset the resting icon would stay a
    // resampled copy instead of the plain symbol.
    angle_ = 0;
    paint_refresh_icon();
  });
  paint_refresh_icon();

  // The callbacks hold their own share of this flag, so they can test it even when the panel has
  // gone.
  std::shared_ptr<bool> alive = alive_;
  QObject::connect(refresh_, &QPushButton::clicked, this, [this, alive] {
    if (*alive && card_) card_->refresh();
  });
  QObject::connect(save_, &QPushButton::clicked, this, [this, alive] {
    // The check on saving keeps a second save from starting beside a running one. The task goes
    // into tasks_ so that the destructor can cancel it.
    if (*alive && card_ && !card_->state().saving) tasks_.add(card_->save());
  });
  if (card_) {
    // Taken over before the first show_state, so that opening the panel on a card that was
    // refreshed earlier does not spin the icon.
    shown_turns_ = card_->state().refreshTurns;
    card_->changed = [this, alive] {
      if (*alive) show_state();
    };
  }
  show_state();
}

// The flag drops first, so a callback set off by the later steps finds the panel closed. The card
// is shared and may live on, so its callback must not keep pointing here.
VelmoraAccountsPanel::~VelmoraAccountsPanel() {
  *alive_ = false;
  if (card_) card_->changed = nullptr;
  tasks_.cancel_all();
}

void VelmoraAccountsPanel::paint_refresh_icon() {
  QPixmap symbol = kit::symbol_pixmap("refresh", kRefreshSymbol, theme_.colorScheme.primary);
  if (angle_ != 0) {
    QPixmap turned(symbol.size());
    // Set before painting starts, so that the painter works in the same logical 16 by 16 units as
    // the centre below, also on high density screens.
    turned.setDevicePixelRatio(symbol.devicePixelRatio());
    turned.fill(Qt::transparent);
    QPainter painter(&turned);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QPointF centre(kRefreshSymbol / 2.0, kRefreshSymbol / 2.0);
    painter.translate(centre);
    painter.rotate(angle_);
    painter.translate(-centre);
    painter.drawPixmap(0, 0, symbol);
    painter.end();
    symbol = turned;
  }
  refresh_->setIcon(QIcon(symbol));
}

void VelmoraAccountsPanel::show_state() {
  if (!card_) return;
  const models::VelmoraAccountsState& s = card_->state();
  computer_->setText(qs(s.computerName));
  refresh_->setEnabled(!s.saving);
  save_->setEnabled(!s.saving);
  save_->setText(s.saving ? QStringLiteral("正在保存…") : QStringLiteral("保存接入账号"));
  // Compares a counter, not a flag: if it went from 3 to 5 since the last call, the icon turns
  // once and 5 is remembered.
  if (s.refreshTurns != shown_turns_) {
    shown_turns_ = s.refreshTurns;
    // One full turn per refresh; none when the system asks for reduced motion.
    if (!reduced_motion_) {
      // Starting a running animation has no effect, so it is stopped first and the turn begins
      // again from 0.
      spin_.stop();
      spin_.start();
    }
  }
  if (s.message != shown_message_) {
    shown_message_ = s.message;
    message_->setText(qs(s.message));
    message_->setVisible(!s.message.empty());
    if (!s.message.empty()) {
      // The message is a live region: assistive technology reads it out when it changes.
      QAccessibleEvent announce(message_, QAccessible::Alert);
      QAccessible::updateAccessibility(&announce);
    }
  }
  rebuild_options();
}

// Needs a card; show_state has checked that before calling. The signature includes saving because
// it disables the options, and authoritative because it decides whether a missing account can be
// removed.
void VelmoraAccountsPanel::rebuild_options() {
  const models::VelmoraAccountsState& s = card_->state();
  // Drawn again only when what the options show changed (a refresh that brings the same list keeps them).
  std::string signature = std::to_string(s.saving) + std::to_string(s.authoritative);
  for (const models::VelmoraAccountEntry& e : s.choices) {
    // An entry that is current and selected, but neither missing nor unverified, ends in 1001. The
    // entries are joined in list order, so a mere reordering also rebuilds the options.
    signature += "\n" + e.id + "\t" + e.label + "\t" + std::to_string(e.current) + std::to_string(e.missing) +
                 std::to_string(e.unverified) + std::to_string(s.selected(e.id));
  }
  if (signature == shown_options_ && options_.size() == s.choices.size()) return;
  shown_options_ = std::move(signature);
  // The option that was pressed may be on the stack: the old ones go on the next turn, hidden now.
  for (VelmoraAccountOption* old : options_) {
    old->hide();
    old->deleteLater();
  }
  options_.clear();
  std::vector<QWidget*> items;
  std::shared_ptr<bool> alive = alive_;
  // Weak, so that an old option still waiting for its deletion does not keep the card alive. The
  // id is copied into the callbacks because the entry belongs to the card's state, which can
  // change before a click.
  std::weak_ptr<models::VelmoraAccountsCard> card = card_;
  for (const models::VelmoraAccountEntry& entry : s.choices) {
    auto on_checked = [card, id = entry.id](bool checked) {
      if (auto c = card.lock()) c->setChecked(id, checked);
    };
    auto on_remove = [card, id = entry.id] {
      if (auto c = card.lock()) c->remove(id);
    };
    auto* option = new VelmoraAccountOption(theme_, entry, s.selected(entry.id), entry.missing && s.authoritative,
                                            !s.saving, on_checked, on_remove, flow_);
    // A child created under a parent that is already visible stays hidden until it is shown.
    option->show();
    options_.push_back(option);
    items.push_back(option);
  }
  // The cast holds because the constructor stores an AccountFlow in flow_.
  static_cast<AccountFlow*>(flow_)->setItems(std::move(items));
}

// Stacks a section heading over a new accounts panel and wraps both in the kit's panel. The card
// pointer is moved on to the accounts panel, which keeps the share.
QWidget* make_velmora_accounts_home_panel(const common::ThemeData& theme,
                                          std::shared_ptr<models::VelmoraAccountsCard> card, bool reducedMotion,
                                          QWidget* parent) {
  auto* body = new QWidget();
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  column->addWidget(kit::make_section_heading(theme, "本机登录账号", "users", std::nullopt, std::nullopt, body));
  column->addWidget(new VelmoraAccountsPanel(theme, std::move(card), reducedMotion, body));
  auto* panel = new kit::VelmoraPanel(theme, body, 24, parent);
  panel->setObjectName(QStringLiteral("velmoraAccountsHomePanel"));
  return panel;
}

}  // namespace velmora::ui::desktop::pages
