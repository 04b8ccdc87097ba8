/*
 * Maps setting titles to short labels and symbol names, and implements two controls: a large
 * on/off card that runs an asynchronous action, and a compact check box row. A click on the card
 * goes through press() to run(), which marks the card as running, awaits the owner's action and
 * clears the mark again; refresh() rebuilds what the card shows from its spec and that mark. The
 * card keeps showing spec_.on until setSpec() replaces it, while the row reports the wanted value
 * through its callback. Without an action or a callback the control is disabled.
 */
#include "velmora/ui/desktop/widgets/preference_kit.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>
#include <array>
#include <exception>
#include <utility>
#include <vector>

#include "kit_labels.hpp"
#include "velmora/ui/desktop/widgets/velmora_kit.hpp"

namespace velmora::ui::desktop::widgets {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// One short label or symbol name with the titles that lead to it. Both tables fill it from string
// literals, so the pointer find_rule() hands out stays valid for the whole run.
struct LabelRule {
  const char* label;
  std::vector<std::string_view> titles;
};

const std::vector<LabelRule>& label_rules() {
  // Titles are compared byte for byte, so each spelling in use needs its own entry. The text 后台服务
  // is also compared in section_body_form() and section_label_shift(); changing it here alone
  // would lose that section its special layout.
  static const std::vector<LabelRule> rules = {
      {"外观模式", {"Theme", "主题"}},
      {"显示语言", {"Language", "语言"}},
      {"声音输入", {"Audio Input Device", "音频输入设备"}},
      {"硬件加速", {"Hardware Codec", "硬件编解码", "硬件编解码器"}},
      {"后台服务", {"Service", "服务"}},
      {"会话录制", {"Recording", "录屏"}},
      {"画面缩放", {"Default View Style", "默认视图样式", "默认显示方式"}},
      {"画面滚动", {"Default Scroll Style", "默认滚动样式", "默认滚动方式"}},
      {"默认画质", {"Default Image Quality", "默认图像质量"}},
      {"视频编码", {"Default Codec", "默认编解码器", "默认编解码"}},
      {"连接行为", {"连接与软件偏好"}},
  };
  return rules;
}

// Tried in order; the first rule naming the title wins.
const std::vector<LabelRule>& symbol_rules() {
  static const std::vector<LabelRule> rules = {
      {"palette", {"Theme", "主题", "外观"}},
      {"globe", {"Language", "语言"}},
      {"service", {"Service", "后台服务", "服务"}},
      {"volume", {"Audio Input Device", "音频输入设备"}},
      {"record", {"Recording", "录屏", "录像", "录制"}},
      {"mouse", {"Permissions", "权限"}},
      {"shield", {"Security", "安全", "双重认证"}},
      {"cpu", {"Default Codec", "Hardware Codec", "默认编解码器", "硬件编解码", "硬件编解码器"}},
      {"monitor",
       {"Default View Style", "Default Scroll Style", "Default Image Quality", "默认视图样式", "默认滚动样式", "默认画质"}},
  };
  return rules;
}

// Returns nullptr when no rule names the title, which leaves the fallback to the caller: the title
// itself for labels, "settings" for symbols.
const char* find_rule(const std::vector<LabelRule>& rules, std::string_view title) {
  for (const LabelRule& rule : rules) {
    for (std::string_view t : rule.titles) {
      if (t == title) return rule.label;
    }
  }
  return nullptr;
}

// fromRgba() keeps the alpha byte, which QColor's constructor from a QRgb would ignore.
QColor qcolour(common::Argb argb) { return QColor::fromRgba(argb); }

// The compact check box of a toggle row, drawn by the kit: a rounded box, filled with the primary colour and
// carrying a check mark in the colour on it while on (the platform style's light box with a faint mark read at
// about 1.1:1 in the dark look). Clicks, state and accessibility stay the check box's.
class KitCheckBox final : public QCheckBox {
 public:
  KitCheckBox(const common::ColorScheme& scheme, QWidget* parent)
      : QCheckBox(parent), primary_(scheme.primary), on_primary_(scheme.onPrimary),
        ring_(at_percent(scheme.onSurface, 60)), fill_(scheme.surface), muted_(at_percent(scheme.onSurface, 38)) {}
  QSize sizeHint() const override { return QSize(24, 24); }
  QSize minimumSizeHint() const override { return QSize(24, 24); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The box is inset by half the 1.5 pen so that its outline stays within 18 by 18. In a 24-wide
    // widget the left edge is (24 - 18) / 2 + 0.75 = 3.75, and the stroke covers 3 to 21.
    const QRectF box(QPointF((width() - 18) / 2.0 + 0.75, (height() - 18) / 2.0 + 0.75), QSizeF(16.5, 16.5));
    const bool enabled = isEnabled();
    const common::Argb accent = enabled ? primary_ : muted_;
    if (!isChecked()) {
      p.setPen(QPen(qcolour(enabled ? ring_ : muted_), 1.5));
      p.setBrush(qcolour(fill_));
      p.drawRoundedRect(box, 4, 4);
      return;
    }
    p.setPen(Qt::NoPen);
    p.setBrush(qcolour(accent));
    p.drawRoundedRect(box, 4, 4);
    QPainterPath mark;
    // The mark's points are offsets from the box edges. At 24 by 24 it runs from (7.75, 12) down
    // to (10.95, 15.75) and up to (16.45, 8.25).
    mark.moveTo(box.left() + 4, box.center().y());
    mark.lineTo(box.left() + 7.2, box.bottom() - 4.5);
    mark.lineTo(box.right() - 3.8, box.top() + 4.5);
    p.setPen(QPen(qcolour(enabled ? on_primary_ : fill_), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(mark);
  }

 private:
  // Colours are taken from the scheme once, at construction; a box that must show another scheme
  // has to be built anew.
  common::Argb primary_, on_primary_, ring_, fill_, muted_;
};

// A quarter-open ring 16 by 16 in the primary colour.
class ProgressRing final : public QWidget {
 public:
  ProgressRing(common::Argb colour, QWidget* parent) : QWidget(parent), colour_(colour) {
    setFixedSize(16, 16);
    setAccessibleName(QStringLiteral("正在处理"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(qcolour(colour_), 2, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arc angles in sixteenths of a degree, and a negative span runs clockwise: from
    // twelve o'clock round to nine, leaving the upper left quarter open.
    p.drawArc(QRectF(2, 2, 12, 12), 90 * 16, -270 * 16);
  }

 private:
  common::Argb colour_;
};

using kit_labels::plain;
using kit_labels::set_text_colour;

}  // namespace

// "Theme" becomes "外观模式"; an unlisted title comes back unchanged. No label is itself listed as a
// title, so shortening twice gives the same result as once.
std::string velmora_setting_label(std::string_view title) {
  const char* label = find_rule(label_rules(), title);
  return label != nullptr ? std::string(label) : std::string(title);
}

std::string velmora_settings_symbol(std::string_view title) {
  const char* symbol = find_rule(symbol_rules(), title);
  return symbol != nullptr ? std::string(symbol) : std::string("settings");
}

// Busy wins over everything: the hint becomes the progress text and the status stays empty, even
// if the owner supplied both. Otherwise the owner's texts win over the defaults, so a card that is
// on and has neither shows "点击关闭" and "已开启".
ActionCardTexts action_card_texts(bool on, bool owner_busy, bool running, const std::optional<std::string>& hint,
                                  const std::optional<std::string>& status) {
  ActionCardTexts texts;
  texts.busy = owner_busy || running;
  if (texts.busy) {
    texts.hint = "正在处理…";
  } else if (hint) {
    texts.hint = *hint;
  } else {
    texts.hint = on ? "点击关闭" : "点击开启";
  }
  if (!texts.busy) texts.status = status ? *status : (on ? "已开启" : "已关闭");
  texts.status_primary = on;
  return texts;
}

VelmoraSettingActionCard::VelmoraSettingActionCard(const common::ThemeData& theme, ActionCardSpec spec, QWidget* parent)
    : QPushButton(parent), theme_(theme), spec_(std::move(spec)) {
  setObjectName(QStringLiteral("velmoraSettingActionCard"));
  setMinimumHeight(76);
  setCheckable(true);  // assistive technology reads the on/off value as the button's toggled state
  setFlat(true);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(18, 12, 18, 12);
  row->setSpacing(12);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(4);
  title_ = plain(QString(), 15, true, this);
  hint_ = plain(QString(), 12, false, this);
  // One line: hints are short, and a wrapping label measures its text again at every layout pass.
  set_text_colour(hint_, muted_of(theme_.colorScheme));
  texts->addWidget(title_);
  texts->addWidget(hint_);
  row->addLayout(texts, 1);
  status_ = plain(QString(), 13, true, this);
  ring_ = new ProgressRing(theme_.colorScheme.primary, this);
  row->addWidget(status_, 0, Qt::AlignVCenter);
  row->addWidget(ring_, 0, Qt::AlignVCenter);
  QObject::connect(this, &QPushButton::clicked, this, [this] { press(); });
  // Comes last because refresh() writes to the labels and the ring created above.
  refresh();
}

// The flag is lowered before the tasks are cancelled, so a run() that resumes from then on finds
// it false and leaves the card's members alone.
VelmoraSettingActionCard::~VelmoraSettingActionCard() {
  *alive_ = false;
  tasks_.cancel_all();
}

// May be called while an action runs: running_ is untouched, so the card stays busy with the new
// spec until run() ends.
void VelmoraSettingActionCard::setSpec(ActionCardSpec spec) {
  spec_ = std::move(spec);
  refresh();
}

void VelmoraSettingActionCard::refresh() {
  const ActionCardTexts texts = action_card_texts(spec_.on, spec_.busy, running_, spec_.hint, spec_.status);
  title_->setText(qs(spec_.title));
  hint_->setText(qs(texts.hint));
  status_->setText(qs(texts.status));
  status_->setVisible(!texts.busy);
  ring_->setVisible(texts.busy);
  set_text_colour(status_, texts.status_primary ? theme_.colorScheme.primary : muted_of(theme_.colorScheme));
  // setChecked() does not emit clicked, so bringing the button in line with the spec cannot start
  // the action.
  setChecked(spec_.on);
  setEnabled(spec_.action && !texts.busy);
  setAccessibleName(qs(spec_.title));
  update();
}

void VelmoraSettingActionCard::press() {
  // The click toggled the check state; the owner's value decides it.
  setChecked(spec_.on);
  // Checked after the toggle has been undone, so a click that starts nothing still leaves the
  // right check state.
  if (!spec_.action || busy()) return;
  tasks_.add(run(spec_.action));
}

// Takes the action by value, which keeps it in the coroutine's frame: setSpec() may replace
// spec_.action while this one is still being awaited.
runtime::Task<void> VelmoraSettingActionCard::run(std::function<runtime::Task<void>()> action) {
  // The coroutine holds its own share of the flag, so it can be read after the card is gone.
  std::shared_ptr<bool> alive = alive_;
  running_ = true;
  refresh();
  std::exception_ptr failure;
  try {
    co_await action();
  } catch (...) {
    // The exception is kept rather than passed on at once, so that a failed action also clears the
    // busy state before the error leaves the coroutine.
    failure = std::current_exception();
  }
  if (*alive) {
    running_ = false;
    refresh();
  }
  if (failure) std::rethrow_exception(failure);
}

void VelmoraSettingActionCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  // Moved in by half a pixel so that the 1-wide outline falls on whole pixels and is not cut off
  // at the widget's edge.
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
  QColor primary = qcolour(theme_.colorScheme.primary);
  if (spec_.on) {
    QColor tint = primary;
    tint.setAlphaF(0.08);
    p.fillPath(shape, tint);
  }
  QColor outline = spec_.on ? primary : qcolour(theme_.colorScheme.onSurface);
  const bool strong = underMouse() || hasFocus();
  // Hover or focus strengthens the outline: from 0.35 to 0.55 while on, and from 0.14 to 0.28
  // while off.
  outline.setAlphaF(spec_.on ? (strong ? 0.55 : 0.35) : (strong ? 0.28 : 0.14));
  p.setPen(QPen(outline, 1));
  p.drawPath(shape);
}

// An empty callback makes the row read-only: disabled, out of the focus chain and with a faded
// label.
VelmoraPreferenceToggle::VelmoraPreferenceToggle(const common::ThemeData& theme, const std::string& label, bool value,
                                                 std::function<void(bool)> changed, QWidget* parent)
    : QWidget(parent), value_(value), changed_(std::move(changed)) {
  setObjectName(QStringLiteral("velmoraPreferenceToggle"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(4, 4, 4, 4);
  row->setSpacing(8);
  box_ = new KitCheckBox(theme.colorScheme, this);
  box_->setChecked(value);
  box_->setFocusPolicy(Qt::NoFocus);  // the row takes focus, not its box
  box_->setFixedWidth(24);
  label_ = new QLabel(qs(label), this);
  label_->setTextFormat(Qt::PlainText);
  row->addWidget(box_);
  row->addWidget(label_, 1);
  const bool enabled = static_cast<bool>(changed_);
  setEnabled(enabled);
  setFocusPolicy(enabled ? Qt::StrongFocus : Qt::NoFocus);
  setAccessibleName(qs(label));
  if (!enabled) set_text_colour(label_, at_percent(theme.colorScheme.onSurface, 38));
  // Listens to clicked, not toggled, so setting the check state from code does not call the owner.
  QObject::connect(box_, &QCheckBox::clicked, this, [this](bool checked) {
    if (changed_) changed_(checked);
  });
}

// Handles releases beside the box, for instance on the label; the box deals with its own clicks.
// Dragging out of the row before releasing cancels the click.
void VelmoraPreferenceToggle::mouseReleaseEvent(QMouseEvent* event) {
  if (changed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    changed_(!value_);
  }
}

void VelmoraPreferenceToggle::keyPressEvent(QKeyEvent* event) {
  if (changed_ && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    changed_(!value_);
    return;
  }
  // Other keys go to the base class, which lets them travel on to the parent.
  QWidget::keyPressEvent(event);
}

}  // namespace velmora::ui::desktop::widgets
