#include "velmora/ui/desktop/pages/setting_controls.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/setting_widgets/combo_box.hpp"
#include "velmora/ui/common/options.hpp"
#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/desktop/widgets/preference_kit.hpp"
#include "velmora/ui/desktop/widgets/preference_sections.hpp"
#include "velmora/ui/desktop/widgets/velmora_theme.hpp"

namespace velmora::ui::desktop::pages {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// A disabled row keeps its label readable: 60 % of the text colour. (A palette, not a style sheet: a style sheet
// on every row makes the whole page go through the style sheet engine.)
void dim(QWidget* label, bool enabled) {
  if (enabled) return;
  QPalette palette = label->palette();
  QColor text = palette.color(QPalette::WindowText);
  text.setAlphaF(0.6f);
  palette.setColor(QPalette::WindowText, text);
  label->setPalette(palette);
}

// A row whose every press chooses it (a radio's whole width answers, not just its dot).
class TapRow : public QWidget {
 public:
  explicit TapRow(std::function<void()> onTap, QWidget* parent) : QWidget(parent), on_tap_(std::move(onTap)) {}

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && on_tap_) on_tap_();
    QWidget::mousePressEvent(event);
  }

 private:
  std::function<void()> on_tap_;
};

}  // namespace

common::ThemeData setting_product_theme(const SettingContext& context) {
  return context.product_theme ? *context.product_theme
                               : widgets::VelmoraTheme::of(widgets::ThemeContext{common::MyTheme::lightTheme()});
}

bool setting_product_form(const SettingContext& context) {
  return context.common != nullptr && context.common->isProduct();
}

OptionCheckBox::OptionCheckBox(const SettingContext& context, OptionCheckBoxSpec spec, QWidget* parent)
    : QWidget(parent), context_(context), spec_(std::make_shared<const OptionCheckBoxSpec>(std::move(spec))) {
  setObjectName(qs("option_" + spec_->key));
  if (!spec_->tip.empty()) setToolTip(qs(context_.tr(spec_->tip)));
  bool fixed = false;
  if (context_.common != nullptr) fixed = context_.common->isOptionFixed(spec_->key).value_or(false);
  changeable_ = spec_->enabled && !fixed && !spec_->fakeValue.has_value();
  product_ = setting_product_form(context_);
  auto* row = new QHBoxLayout(this);
  if (product_) {
    // The kit's toggle fills the row and answers its presses itself.
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    show_value(read());
    return;
  }
  row->setContentsMargins(10, 0, 0, 0);
  row->setSpacing(5);
  box_ = new QCheckBox(this);
  box_->setObjectName(QStringLiteral("optionBox"));
  auto* label = new QLabel(qs(context_.tr(spec_->label)), this);
  label->setTextFormat(Qt::PlainText);
  row->addWidget(box_);
  row->addWidget(label, 1);
  box_->setEnabled(changeable_);
  // A fixed option is shown as it is, in the normal colour; only a row disabled by the tab is dimmed.
  dim(label, changeable_ || fixed);
  show_value(read());
  // The box's own click is the row's tap: the box is drawn from the store, never from the click.
  QObject::connect(box_, &QCheckBox::clicked, this, [this](bool) {
    show_value(read());
    change(!box_->isChecked());
  });
}

bool OptionCheckBox::shown_value() const { return box_ != nullptr ? box_->isChecked() : shown_; }

void OptionCheckBox::show_card(bool shown) {
  widgets::ActionCardSpec card;
  card.title = spec_->actionTitle;
  card.on = shown;
  if (changeable_) {
    QPointer<OptionCheckBox> self(this);
    const std::shared_ptr<const OptionCheckBoxSpec> spec = spec_;
    const SettingContext context = context_;
    const bool stored = spec_->reverse ? shown : !shown;
    // The card waits for the write: it shows its own progress meanwhile, and the row redraws from the store after.
    card.action = [self, spec, context, stored]() { return write(self, spec, context, stored); };
  }
  if (card_ != nullptr) {
    card_->setSpec(std::move(card));
    return;
  }
  card_ = new widgets::VelmoraSettingActionCard(setting_product_theme(context_), std::move(card), this);
  card_->setObjectName(QStringLiteral("optionCard"));
  layout()->addWidget(card_);
}

void OptionCheckBox::show_toggle(bool shown) {
  if (toggle_ != nullptr) {
    layout()->removeWidget(toggle_);
    toggle_->hide();
    toggle_->deleteLater();
  }
  std::function<void(bool)> changed;
  if (changeable_) {
    QPointer<OptionCheckBox> self(this);
    changed = [self](bool on) {
      if (self.isNull()) return;
      // Drawn from the store until the write answers: a refused write leaves the old value shown.
      self->show_value(self->read());
      self->change(on);
    };
  }
  toggle_ = new widgets::VelmoraPreferenceToggle(setting_product_theme(context_), context_.tr(spec_->label), shown, std::move(changed), this);
  box_ = toggle_->box();
  box_->setObjectName(QStringLiteral("optionBox"));
  box_->setEnabled(changeable_);
  layout()->addWidget(toggle_);
}

bool OptionCheckBox::read() const {
  if (spec_->fakeValue) return spec_->reverse ? !*spec_->fakeValue : *spec_->fakeValue;
  if (spec_->optGetter) return spec_->optGetter(spec_->key);
  if (context_.common == nullptr) return false;
  auto value = spec_->isServer ? context_.common->mainGetBoolOptionSync(spec_->key)
                               : context_.common->mainGetLocalBoolOptionSync(spec_->key);
  return value.value_or(false);
}

void OptionCheckBox::show_value(bool stored) {
  shown_ = spec_->reverse ? !stored : stored;
  if (product_ && !spec_->actionTitle.empty()) {
    show_card(shown_);
    return;
  }
  if (product_) {
    show_toggle(shown_);
    return;
  }
  const QSignalBlocker quiet(box_);
  box_->setChecked(spec_->reverse ? !stored : stored);
}

void OptionCheckBox::change(bool on) {
  if (!changeable_) return;
  context_.spawn(write(QPointer<OptionCheckBox>(this), spec_, context_, spec_->reverse ? !on : on));
}

runtime::Task<void> OptionCheckBox::write(QPointer<OptionCheckBox> self, std::shared_ptr<const OptionCheckBoxSpec> spec,
                                          SettingContext context, bool stored) {
  bridge::CoreResult<void> written;
  if (spec->optSetter) {
    written = co_await spec->optSetter(spec->key, stored);
  } else if (context.common != nullptr) {
    auto setting = spec->isServer ? context.common->mainSetBoolOption(spec->key, stored)
                                  : context.common->mainSetLocalBoolOption(spec->key, stored);
    written = co_await std::move(setting);
  } else {
    co_return;
  }
  if (!written) {
    // The row keeps what it read before: a refused write is not shown as done. (A row whose change a dialog makes
    // answers "DIALOG": the dialog's own refresh shows the outcome.)
    if (written.error().code != "DIALOG") context.debug("option " + spec->key + " not stored: " + written.error().message);
    co_return;
  }
  if (self.isNull()) co_return;
  const bool now = self->read();
  self->show_value(now);
  if (spec->update) spec->update(now);
}

void OptionCheckBox::mousePressEvent(QMouseEvent* event) {
  // The product's toggle answers on release (below); a press it passes up is not a second tap.
  if (!product_ && event->button() == Qt::LeftButton) change(!shown_value());
  QWidget::mousePressEvent(event);
}

void OptionCheckBox::mouseReleaseEvent(QMouseEvent* event) {
  // The product's row outside its toggle (the toggle keeps the releases on itself).
  if (product_ && card_ == nullptr && event->button() == Qt::LeftButton &&
      rect().contains(event->position().toPoint())) {
    change(!shown_value());
  }
  QWidget::mouseReleaseEvent(event);
}

QWidget* make_setting_radio(const SettingContext& context, const std::string& label, bool selected,
                            std::function<void()> onChanged, QWidget* parent) {
  if (setting_product_form(context)) {
    std::function<void(const std::string&)> pick;
    if (onChanged) pick = [onChanged](const std::string&) { onChanged(); };
    return new widgets::VelmoraPreferenceRadio(setting_product_theme(context), context.tr(label), "chosen",
                                               selected ? "chosen" : "", std::move(pick), parent);
  }
  const bool enabled = static_cast<bool>(onChanged);
  auto* row = new TapRow(enabled ? onChanged : std::function<void()>(), parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(10, 0, 0, 0);
  layout->setSpacing(5);
  auto* radio = new QRadioButton(row);
  radio->setChecked(selected);
  radio->setEnabled(enabled);
  // The dot follows the group value only: a click asks, the group answers by drawing again.
  radio->setAutoExclusive(false);
  QObject::connect(radio, &QRadioButton::clicked, row, [radio, selected, onChanged](bool) {
    radio->setChecked(selected);
    if (onChanged) onChanged();
  });
  auto* text = new QLabel(qs(context.tr(label)), row);
  text->setTextFormat(Qt::PlainText);
  QFont font = text->font();
  font.setPixelSize(15);
  text->setFont(font);
  dim(text, enabled);
  layout->addWidget(radio);
  layout->addWidget(text, 1);
  return row;
}

SettingCard::SettingCard(const SettingContext& context, const std::string& title, QWidget* parent) : QWidget(parent) {
  setObjectName(qs("card_" + title));
  auto* column = new QVBoxLayout(this);
  if (setting_product_form(context)) {
    // The section's body is one column the rows join as they come (some only once the core has answered).
    column->setContentsMargins(0, 0, 0, 0);
    auto* body = new QWidget();
    body->setObjectName(QStringLiteral("cardRows"));
    rows_ = new QVBoxLayout(body);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(4);
    section_ = new widgets::VelmoraSettingsSection(setting_product_theme(context), context.tr(title), {body},
                                                   widgets::SectionPlace::card, this);
    section_->useSymbolOf(title);
    title_ = section_->findChild<QLabel*>(QStringLiteral("sectionTitle"));
    column->addWidget(section_);
    return;
  }
  setMaximumWidth(540);
  column->setContentsMargins(0, 0, 0, 10);
  column->setSpacing(0);
  title_ = new QLabel(qs(context.tr(title)), this);
  title_->setTextFormat(Qt::PlainText);
  title_->setContentsMargins(15, 10, 0, 10);
  QFont font = title_->font();
  font.setPixelSize(20);
  title_->setFont(font);
  column->addWidget(title_);
  rows_ = new QVBoxLayout();
  rows_->setContentsMargins(0, 0, 15, 0);
  rows_->setSpacing(4);
  column->addLayout(rows_);
}

// A faint fill marks the card, painted from the palette's window colour. (Not a palette of the card's own: every
// row inside would resolve it again as it is added.)
void SettingCard::paintEvent(QPaintEvent*) {
  if (section_ != nullptr) return;
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::Window).darker(104));
}

void SettingCard::add(QWidget* row) {
  row->setParent(section_ != nullptr ? rows_->parentWidget() : this);
  rows_->addWidget(row);
}

QWidget* make_setting_button(const SettingContext& context, const std::string& label, std::function<void()> action,
                             bool enabled, const std::string& tip, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(15, 0, 0, 0);
  auto* button = new QPushButton(qs(context.tr(label)), row);
  button->setObjectName(qs("button_" + label));
  button->setEnabled(enabled);
  if (!tip.empty()) button->setToolTip(qs(context.tr(tip)));
  QObject::connect(button, &QPushButton::clicked, row, [action = std::move(action)] {
    if (action) action();
  });
  layout->addWidget(button);
  layout->addStretch(1);
  return row;
}

QWidget* make_sub_labeled(const SettingContext& context, const std::string& label, QWidget* child, bool enabled,
                          QWidget* parent) {
  if (setting_product_form(context)) {
    // The product's form: the small label above its control.
    const common::ThemeData theme = setting_product_theme(context);
    auto* column_box = new QWidget(parent);
    auto* column = new QVBoxLayout(column_box);
    column->setContentsMargins(10, 6, 0, 8);
    column->setSpacing(8);
    auto* text = new QLabel(qs(context.tr(label)), column_box);
    text->setTextFormat(Qt::PlainText);
    QFont font = text->font();
    font.setPixelSize(12);
    text->setFont(font);
    const common::Argb colour = theme.colorScheme.onSurfaceVariant.value_or(theme.colorScheme.onSurface);
    QPalette palette = text->palette();
    palette.setColor(QPalette::WindowText, QColor::fromRgba(colour));
    text->setPalette(palette);
    dim(text, enabled);
    column->addWidget(text);
    child->setParent(column_box);
    column->addWidget(child, 0, Qt::AlignLeft);
    return column_box;
  }
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(48, 0, 0, 0);
  layout->setSpacing(10);
  auto* text = new QLabel(qs(context.tr(label) + ": "), row);
  text->setTextFormat(Qt::PlainText);
  dim(text, enabled);
  layout->addWidget(text);
  child->setParent(row);
  layout->addWidget(child);
  layout->addStretch(1);
  return row;
}

QWidget* make_setting_combo(const SettingContext& context, const std::vector<std::string>& keys,
                            const std::vector<std::string>& values, const std::string& initial, bool enabled,
                            std::function<void(const std::string&)> onChanged, QWidget* parent) {
  const bool product = setting_product_form(context);
  common::setting_widgets::ComboBoxSpec spec;
  spec.keys = keys;
  spec.values = values;
  // One shown text per key.
  for (std::size_t i = spec.values.size(); i < keys.size(); ++i) spec.values.push_back(keys[i]);
  spec.values.resize(keys.size());
  spec.initialKey = initial;
  spec.onChanged = std::move(onChanged);
  spec.enabled = enabled;
  spec.productStyle = product;
  const common::ThemeData theme = product ? setting_product_theme(context) : common::MyTheme::lightTheme();
  if (product) return new common::setting_widgets::ComboBox(theme, std::move(spec), parent);
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(15, 0, 0, 0);
  auto* box = new common::setting_widgets::ComboBox(theme, std::move(spec), row);
  box->setMinimumWidth(260);
  layout->addWidget(box);
  layout->addStretch(1);
  return row;
}

CountDownButton::CountDownButton(const SettingContext& context, const std::string& label, std::function<void()> onPressed,
                                 int countdown, QWidget* parent)
    : QPushButton(parent), context_(context), label_(qs(context.tr(label))), on_pressed_(std::move(onPressed)),
      countdown_(countdown) {
  setObjectName(QStringLiteral("countDownButton"));
  setText(label_);
  QObject::connect(this, &QPushButton::clicked, this, [this] {
    if (counting_) return;
    if (on_pressed_) on_pressed_();
    counting_ = true;
    left_ = countdown_;
    setEnabled(false);
    setText(QString::number(left_) + QStringLiteral(" s"));
    tick();
  });
}

void CountDownButton::tick() {
  if (context_.scheduler == nullptr) return;
  QPointer<CountDownButton> self(this);
  timer_ = runtime::ScopedTimer(context_.scheduler->post_after(std::chrono::seconds(1), [self] {
    if (self.isNull()) return;
    if (self->left_ > 0) {
      --self->left_;
      self->setText(QString::number(self->left_) + QStringLiteral(" s"));
      self->tick();
      return;
    }
    self->counting_ = false;
    self->setEnabled(true);
    self->setText(self->label_);
  }));
}

QWidget* make_lock_card(const SettingContext& context, const std::string& label, std::function<void()> onPressed,
                        QWidget* parent) {
  auto* card = new QWidget(parent);
  card->setObjectName(QStringLiteral("lockCard"));
  card->setMaximumWidth(540);
  auto* layout = new QHBoxLayout(card);
  layout->setContentsMargins(15, 10, 0, 0);
  auto* button = new QPushButton(QString::fromUtf8("\xF0\x9F\x9B\xA1 ") + qs(context.tr(label)), card);
  button->setObjectName(QStringLiteral("unlockButton"));
  button->setFixedHeight(25);
  QObject::connect(button, &QPushButton::clicked, card, [onPressed = std::move(onPressed)] {
    if (onPressed) onPressed();
  });
  layout->addWidget(button, 1);
  return card;
}

}  // namespace velmora::ui::desktop::pages
