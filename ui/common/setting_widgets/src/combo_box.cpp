#include "velmora/ui/common/setting_widgets/combo_box.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "velmora/ui/common/colors.hpp"
#include "velmora/ui/common/views/qt_theme.hpp"
#include "velmora/ui/desktop/widgets/preference_sections.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"

namespace velmora::ui::common::setting_widgets {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The drop-down form's box draws only its text (the frame and the chevron are the ComboBox's). Painted here rather
// than shaped by a style sheet of its own: a sheet per box makes every settings page open pay for its parsing.
class TextOnlyBox final : public QComboBox {
 public:
  explicit TextOnlyBox(QWidget* parent) : QComboBox(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.setFont(font());
    // Inset 11 (15 with the ComboBox's 4) on the left; the chevron's 15 + 20 and a gap on the right.
    const QRect area = rect().adjusted(11, 0, -40, 0);
    painter.drawText(area, Qt::AlignVCenter | Qt::AlignLeft,
                     fontMetrics().elidedText(currentText(), Qt::ElideRight, area.width()));
  }
};

}  // namespace

ComboFrame combo_frame(const ThemeData& theme, bool enabled, bool product_look) {
  ComboFrame frame;
  if (product_look) {
    frame.height = 48;
    frame.radius = 12;
    frame.border = with_opacity(theme.colorScheme.onSurface, 7);
    frame.fill = theme.input.fill_color.value_or(theme.colorScheme.surface);
    return frame;
  }
  frame.height = 42;
  frame.radius = 8;
  const Argb border = theme.colorExtension ? theme.colorExtension->comboBorder : with_opacity(theme.colorScheme.onSurface, 20);
  frame.border = enabled ? border : 0xFFCCCCCC;
  return frame;
}

std::string combo_initial_value(const ComboBoxSpec& spec) {
  if (spec.values.empty()) return {};
  const auto at = std::find(spec.keys.begin(), spec.keys.end(), spec.initialKey);
  const auto index = static_cast<std::size_t>(at - spec.keys.begin());
  return at != spec.keys.end() && index < spec.values.size() ? spec.values[index] : spec.values.front();
}

ComboBox::ComboBox(const ThemeData& theme, ComboBoxSpec spec, QWidget* parent)
    : QWidget(parent), theme_(theme), spec_(std::move(spec)) {
  setObjectName(QStringLiteral("settingComboBox"));
  shown_ = combo_initial_value(spec_);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  if (spec_.productStyle) {
    show_select();
    return;
  }
  // The frame is painted here; the box inside draws only its text and chevron.
  row->setContentsMargins(4, 2, 4, 2);
  setFixedHeight(combo_frame(theme_, spec_.enabled, productLook()).height);
  box_ = new TextOnlyBox(this);
  box_->setObjectName(QStringLiteral("settingCombo"));
  box_->setFrame(false);
  // Text of 15, inset 15 with the row's 4; the frame and the chevron are painted here.
  QFont font = box_->font();
  font.setPixelSize(15);
  box_->setFont(font);
  for (const std::string& value : spec_.values) box_->addItem(qs(value));
  box_->setCurrentIndex(std::max(0, box_->findText(qs(shown_))));
  // A disabled box does not open.
  box_->setEnabled(spec_.enabled);
  QObject::connect(box_, &QComboBox::activated, this, [this](int index) {
    if (index >= 0 && static_cast<std::size_t>(index) < spec_.values.size()) choose(spec_.values[index]);
  });
  row->addWidget(box_);
}

void ComboBox::show_select() {
  if (select_ != nullptr) {
    layout()->removeWidget(select_);
    select_->hide();
    select_->deleteLater();
  }
  std::function<void(const std::string&)> chosen;
  if (spec_.enabled) chosen = [this](const std::string& value) { choose(value); };
  select_ = new desktop::widgets::VelmoraPreferenceSelect(theme_, spec_.values, shown_, std::move(chosen), this);
  select_->setObjectName(QStringLiteral("settingSelect"));
  layout()->addWidget(select_);
}

void ComboBox::choose(const std::string& value) {
  if (!spec_.enabled || value == shown_) return;
  const auto at = std::find(spec_.values.begin(), spec_.values.end(), value);
  if (at == spec_.values.end()) return;
  const auto index = static_cast<std::size_t>(at - spec_.values.begin());
  shown_ = value;
  // The kit's select is a description of one value: it is made anew for the new one (after the menu that chose it
  // has returned).
  if (select_ != nullptr) show_select();
  if (box_ != nullptr) box_->setCurrentIndex(static_cast<int>(index));
  if (spec_.onChanged && index < spec_.keys.size()) spec_.onChanged(spec_.keys[index]);
}

bool ComboBox::productLook() const { return carries_product_look(theme_) || views::in_product_look(*this); }

// The window around it is known once it is shown: the frame's height follows its look.
void ComboBox::showEvent(QShowEvent* event) {
  if (box_ != nullptr) setFixedHeight(combo_frame(theme_, spec_.enabled, productLook()).height);
  QWidget::showEvent(event);
}

void ComboBox::paintEvent(QPaintEvent*) {
  if (box_ == nullptr) return;
  const ComboFrame frame = combo_frame(theme_, spec_.enabled, productLook());
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), frame.radius, frame.radius);
  if (frame.fill) painter.fillPath(shape, QColor::fromRgba(*frame.fill));
  painter.setPen(QPen(QColor::fromRgba(frame.border), 1));
  painter.drawPath(shape);
  // The chevron, 20 wide and inset 15 from the right, in the text's colour (the disabled colour while disabled).
  const QColor text = palette().color(spec_.enabled ? QPalette::Active : QPalette::Disabled, QPalette::WindowText);
  painter.drawPixmap(width() - 15 - 20, (height() - 20) / 2,
                     desktop::widgets::symbol_pixmap("chevronDown", 20, text.rgba()));
}

}  // namespace velmora::ui::common::setting_widgets
