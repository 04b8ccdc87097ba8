/*
 * Builds the settings page's rows, cards, pairs and option grids, along with the radio and
 * drop-down controls placed in them. A section picks a body form from its children, then either
 * paints itself as a card or becomes a label-and-body row that arrange() switches between side by
 * side and stacked as its width changes. The containers that place children themselves use one
 * place() method both to report a height and to set geometry, so the two agree. Radio and
 * drop-down report a choice through a callback and do not store it; the owner decides what is
 * shown next. Widgets handed in are taken over through Qt's parent ownership.
 */
#include "velmora/ui/desktop/widgets/preference_sections.hpp"

#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QFontInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QRadioButton>
#include <QVBoxLayout>
#include <algorithm>

#include "kit_labels.hpp"
#include "velmora/ui/desktop/widgets/preference_kit.hpp"
#include "velmora/ui/desktop/widgets/preference_layout.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"
#include "velmora/ui/desktop/widgets/velmora_kit.hpp"

namespace velmora::ui::desktop::widgets {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }
QColor qcolour(common::Argb argb) { return QColor::fromRgba(argb); }

QLabel* text_label(const std::string& text, int pixel_size, bool semibold, QWidget* parent) {
  return kit_labels::plain(qs(text), pixel_size, semibold, parent);
}

using kit_labels::set_text_colour;

// A child's height at `width`: its height for the width when it has one, else its hint, never below its minimum.
int height_in(QWidget* w, int width) {
  const int wanted = w->hasHeightForWidth() ? w->heightForWidth(width) : w->sizeHint().height();
  return std::max({wanted, w->minimumHeight(), 0});
}

// The compact radio of a choice row, drawn by the kit: a ring, and while chosen a dot of the primary colour on the
// surface inside the ring (the platform style drew its dot in the text colour on a light field, which the dark
// look left at 1.3:1). Clicks, state and accessibility stay the radio button's.
class KitRadio final : public QRadioButton {
 public:
  KitRadio(const common::ColorScheme& scheme, QWidget* parent)
      : QRadioButton(parent), primary_(scheme.primary), ring_(at_percent(scheme.onSurface, 60)),
        fill_(scheme.surface), muted_(at_percent(scheme.onSurface, 38)) {}
  QSize sizeHint() const override { return QSize(24, 24); }
  QSize minimumSizeHint() const override { return QSize(24, 24); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half the 1.5 pen is added on each side, so the ring including its stroke measures 18 across
    // and sits centred in the widget.
    const QRectF ring(QPointF((width() - 18) / 2.0 + 0.75, (height() - 18) / 2.0 + 0.75), QSizeF(16.5, 16.5));
    const bool enabled = isEnabled();
    const common::Argb accent = enabled ? primary_ : muted_;
    // The ring takes the accent only while chosen; disabled, both states use the muted colour, and
    // just the dot tells them apart.
    p.setPen(QPen(qcolour(isChecked() ? accent : (enabled ? ring_ : muted_)), 1.5));
    p.setBrush(qcolour(fill_));
    p.drawEllipse(ring);
    if (!isChecked()) return;
    p.setPen(Qt::NoPen);
    p.setBrush(qcolour(accent));
    p.drawEllipse(ring.center(), 4.5, 4.5);
  }

 private:
  common::Argb primary_, ring_, fill_, muted_;
};

// Radios flowing left to right at their natural widths, 12 apart, 4 between lines.
class RadioFlow final : public QWidget {
 public:
  // Becomes the parent of the items, so they are deleted with it. The size policy must announce
  // height-for-width, or a parent layout would not ask how tall the wrapped lines are.
  RadioFlow(std::vector<QWidget*> items, QWidget* parent) : QWidget(parent), items_(std::move(items)) {
    for (QWidget* item : items_) item->setParent(this);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return place(width, false); }
  QSize sizeHint() const override {
    int w = 0;
    for (QWidget* item : items_) w += item->sizeHint().width() + 12;
    // w still contains the gap after the last item. It is dropped from the width, but the height
    // is measured at the larger w, so that all items count as one line.
    return QSize(std::max(0, w - 12), place(std::max(1, w), false));
  }
  QSize minimumSizeHint() const override { return QSize(0, 0); }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    place(width(), true);
  }

 private:
  // Walks the items once, and moves them only if apply is set. Three items 100 wide and 24 high in
  // a width of 250 start at 0 and 112; the third would end at 324, so it wraps to y = 28 and the
  // total height is 52.
  int place(int width, bool apply) const {
    int x = 0, y = 0, line = 0;
    for (QWidget* item : items_) {
      const QSize hint = item->sizeHint();
      // The first item of a line never wraps, however narrow the width, as that would only add an
      // empty line; it is cut to the width below instead.
      if (x > 0 && x + hint.width() > width) {
        x = 0;
        y += line + 4;
        line = 0;
      }
      if (apply) item->setGeometry(x, y, std::min(hint.width(), std::max(width, 0)), hint.height());
      x += hint.width() + 12;
      line = std::max(line, hint.height());
    }
    return items_.empty() ? 0 : y + line;
  }
  std::vector<QWidget*> items_;
};

// A section's body in the form its children ask for.
QWidget* make_section_body(const std::string& label, std::vector<QWidget*> children, bool grouped) {
  // all_of() is true for an empty list, hence the separate test for having children.
  const bool all_radios = !children.empty() && std::all_of(children.begin(), children.end(), [](QWidget* w) {
    return dynamic_cast<VelmoraPreferenceRadio*>(w) != nullptr;
  });
  switch (section_body_form(label, children.size(), all_radios, grouped)) {
    case SectionBody::line_with_trailing: {
      auto* body = new QWidget();
      auto* line = new QHBoxLayout(body);
      line->setContentsMargins(0, 0, 0, 0);
      line->setSpacing(12);
      // The form is chosen only for exactly two children, which makes both indexes valid. The
      // first takes the spare width, the second keeps its own.
      line->addWidget(children[0], 1);
      line->addWidget(children[1], 0);
      return body;
    }
    case SectionBody::flowing_radios:
      return new RadioFlow(std::move(children), nullptr);
    case SectionBody::column:
      break;
  }
  // The body is returned without a parent; the section's constructor adopts it.
  auto* body = new QWidget();
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(grouped ? 3 : 4);
  for (QWidget* child : children) column->addWidget(child);
  return body;
}

}  // namespace

double kit_text_scale() {
  // QFontInfo gives the pixel size of the font really in use, also when the font was set in
  // points, where QFont::pixelSize() would be -1. 14 pixels count as scale 1, so 21 gives 1.5, and
  // smaller fonts do not go below 1.
  const int pixels = QFontInfo(QApplication::font()).pixelSize();
  return std::max(1.0, pixels / 14.0);
}

// At 700 wide a row stays side by side at scale 1 but stacks at 1.4. An options grid stacks at any
// width, which leaves it the full row.
bool section_row_stacked(double width, double text_scale, bool has_options_grid) {
  return has_options_grid || width < 640 || (width < 780 && text_scale > 1.3);
}

// Top margin that lowers the label beside its body. It expects the shortened label, as held by
// label_, not the original title.
int section_label_shift(const std::string& label) { return label == "后台服务" ? 8 : 12; }

// The radio shows whether value equals groupValue at construction, and nothing here moves the dot
// later. An empty callback makes the row disabled and unfocusable.
VelmoraPreferenceRadio::VelmoraPreferenceRadio(const common::ThemeData& theme, const std::string& label,
                                               std::string value, const std::string& groupValue,
                                               std::function<void(const std::string&)> chosen, QWidget* parent)
    : QWidget(parent), value_(std::move(value)), chosen_(std::move(chosen)) {
  setObjectName(QStringLiteral("velmoraPreferenceRadio"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(4, 4, 4, 4);
  row->setSpacing(8);
  radio_ = new KitRadio(theme.colorScheme, this);
  radio_->setChecked(value_ == groupValue);
  // The dot follows the group value only; the row takes focus, not its radio.
  radio_->setAutoExclusive(false);
  radio_->setFocusPolicy(Qt::NoFocus);
  radio_->setFixedWidth(24);
  label_ = new QLabel(qs(label), this);
  label_->setTextFormat(Qt::PlainText);
  row->addWidget(radio_);
  row->addWidget(label_, 1);
  const bool enabled = static_cast<bool>(chosen_);
  setEnabled(enabled);
  setFocusPolicy(enabled ? Qt::StrongFocus : Qt::NoFocus);
  setAccessibleName(qs(label));
  if (!enabled) set_text_colour(label_, at_percent(theme.colorScheme.onSurface, 38));
  const bool selected = value_ == groupValue;
  // With auto-exclusive off, a click toggles the radio, and clicking the chosen one would clear
  // it. The state is therefore put back before the owner is told. The flag is captured as a copy
  // because groupValue is a reference that may not outlive the constructor.
  QObject::connect(radio_, &QRadioButton::clicked, this, [this, selected](bool) {
    radio_->setChecked(selected);
    if (chosen_) chosen_(value_);
  });
}

void VelmoraPreferenceRadio::mouseReleaseEvent(QMouseEvent* event) {
  // Reports the value even if it is already the chosen one, as the radio's own click does.
  if (chosen_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) chosen_(value_);
}

void VelmoraPreferenceRadio::keyPressEvent(QKeyEvent* event) {
  if (chosen_ && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    chosen_(value_);
    return;
  }
  QWidget::keyPressEvent(event);
}

// current is shown as given and need not be among values; in that case no menu entry is marked.
VelmoraPreferenceSelect::VelmoraPreferenceSelect(const common::ThemeData& theme, std::vector<std::string> values,
                                                 std::string current, std::function<void(const std::string&)> chosen,
                                                 QWidget* parent)
    : QWidget(parent), theme_(theme), values_(std::move(values)), current_(std::move(current)),
      chosen_(std::move(chosen)) {
  setObjectName(QStringLiteral("velmoraPreferenceSelect"));
  const bool enabled = static_cast<bool>(chosen_);
  setEnabled(enabled);
  setFocusPolicy(enabled ? Qt::StrongFocus : Qt::NoFocus);
  setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
  setAccessibleName(qs(current_));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

VelmoraPreferenceSelect::~VelmoraPreferenceSelect() = default;

QSize VelmoraPreferenceSelect::sizeHint() const {
  // Left inset, gap, chevron and right inset add 64 to the text. A text of 100 gives 164, of which
  // paintEvent() leaves 104 for the text, so nothing is elided at this width.
  return QSize(fontMetrics().horizontalAdvance(qs(current_)) + 16 + 12 + 20 + 16, 48);
}

// Lets a layout shrink the control well below its text; paintEvent() then elides the value.
QSize VelmoraPreferenceSelect::minimumSizeHint() const { return QSize(80, 48); }

// menu_ doubles as the sign that a menu is open, so a second click or key press cannot stack
// another one on top.
void VelmoraPreferenceSelect::open() {
  if (!chosen_ || menu_ != nullptr) return;
  menu_ = new QMenu(this);
  menu_->setObjectName(QStringLiteral("velmoraSelectMenu"));
  menu_->setFixedWidth(width());
  const QIcon check(symbol_pixmap("check", 16, theme_.colorScheme.primary));
  for (const std::string& value : values_) {
    QAction* item = menu_->addAction(qs(value));
    // The value travels as the action's data, because a menu treats an ampersand in the visible
    // text as a shortcut marker.
    item->setData(qs(value));
    if (value == current_) {
      // The current value: written in the primary colour, with a check mark at its end.
      item->setIcon(check);
      item->setCheckable(true);
      item->setChecked(true);
      QFont font = item->font();
      font.setWeight(QFont::DemiBold);
      item->setFont(font);
    }
  }
  QPointer<VelmoraPreferenceSelect> self(this);
  QObject::connect(menu_, &QMenu::triggered, this, [self](QAction* action) {
    if (self.isNull() || !self->chosen_) return;
    // Copied into a local before the call, so the string passed on does not depend on the action
    // or its menu staying alive.
    const std::string value = action->data().toString().toStdString();
    // Also the current value: the owner decides what a repeated choice means.
    self->chosen_(value);
  });
  // Runs however the menu closes, with or without a choice.
  QObject::connect(menu_, &QMenu::aboutToHide, this, [self] {
    if (self.isNull() || self->menu_ == nullptr) return;
    // Deleted later, not at once: the menu is still in the middle of emitting this signal, and
    // triggered may follow after it has hidden.
    self->menu_->deleteLater();
    self->menu_ = nullptr;
    // The outline depends on menu_, so it has to be drawn again now that the pointer is cleared.
    self->update();
  });
  // popup() returns at once, which is why the outcome arrives through the two handlers above. The
  // menu starts 6 below the control's lower edge.
  menu_->popup(mapToGlobal(QPoint(0, height() + 6)));
}

void VelmoraPreferenceSelect::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool enabled = static_cast<bool>(chosen_);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  QColor outline = qcolour(theme_.colorScheme.onSurface);
  if (!enabled) {
    outline.setAlphaF(0.12);
  } else if (hasFocus() || menu_ != nullptr) {
    outline = qcolour(theme_.colorScheme.primary);
  } else {
    outline.setAlphaF(hovered_ ? 0.38 : 0.22);
  }
  p.setPen(QPen(outline, 1));
  p.drawPath(shape);
  const common::Argb text = enabled ? theme_.colorScheme.onSurface : at_percent(theme_.colorScheme.onSurface, 38);
  p.setPen(qcolour(text));
  // Keeps 44 free on the right: 16 of inset, 20 for the chevron and 8 between it and the text.
  const QRect text_rect = rect().adjusted(16, 0, -16 - 20 - 8, 0);
  p.drawText(text_rect, Qt::AlignVCenter | Qt::AlignLeft,
             fontMetrics().elidedText(qs(current_), Qt::ElideRight, text_rect.width()));
  p.drawPixmap(width() - 16 - 20, (height() - 20) / 2, symbol_pixmap("chevronDown", 20, text));
}

void VelmoraPreferenceSelect::mouseReleaseEvent(QMouseEvent* event) {
  // open() itself refuses when there is no callback, so neither this handler nor the key handler
  // tests for one.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) open();
}

void VelmoraPreferenceSelect::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    open();
    return;
  }
  QWidget::keyPressEvent(event);
}

// Hover only changes the outline's strength, so a repaint is enough and no new layout is needed.
void VelmoraPreferenceSelect::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QWidget::enterEvent(event);
}

void VelmoraPreferenceSelect::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QWidget::leaveEvent(event);
}

// Cards get a symbol, a heading and an inset body; rows get a short label beside or above the
// body. The card branch returns early and leaves row_ and the label members unset, which arrange()
// detects by testing row_.
VelmoraSettingsSection::VelmoraSettingsSection(const common::ThemeData& theme, const std::string& title,
                                               std::vector<QWidget*> children, SectionPlace place, QWidget* parent)
    : QWidget(parent), place_(place) {
  setObjectName(QStringLiteral("velmoraSettingsSection"));
  setProperty("sectionTitle", qs(title));
  // Must be worked out before the children are moved into make_section_body() below, after which
  // the list can no longer be relied on.
  has_grid_ = std::any_of(children.begin(), children.end(),
                          [](QWidget* w) { return dynamic_cast<VelmoraPreferenceOptions*>(w) != nullptr; });
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  if (place_ != SectionPlace::row) {
    // The card is painted by the section itself (the product panel's look), its rows laid out inside it: no panel
    // and content widgets of their own for a section built anew at every visit.
    look_ = panel_look(theme.colorScheme);
    // The margins hold the room for the shadow plus 24 of padding. With a blur of 20 and an offset
    // of 4, shade is 10, the sides and top are 34 and the bottom is 34 + 4 + 18 = 56.
    const int shade = static_cast<int>(look_.shadow_blur / 2);
    outer->setContentsMargins(24 + shade, 24 + shade, 24 + shade, 24 + shade + static_cast<int>(look_.shadow_dy) + 18);
    outer->setSpacing(12);
    // The heading: the symbol in a 22-wide slot and the title, coloured from the palette (no style sheet per
    // label).
    auto* heading_row = new QHBoxLayout();
    heading_row->setContentsMargins(0, 0, 0, 0);
    heading_row->setSpacing(10);
    symbol_ = new QLabel(this);
    symbol_->setObjectName(QStringLiteral("sectionSymbol"));
    symbol_->setFixedWidth(22);
    symbol_->setAlignment(Qt::AlignCenter);
    // Set before useSymbolOf(), which draws the pixmap in this colour.
    symbol_colour_ = theme.colorScheme.primary;
    useSymbolOf(title);
    heading_row->addWidget(symbol_);
    QLabel* heading_title = text_label(title, 17, true, this);
    heading_title->setObjectName(QStringLiteral("sectionTitle"));
    set_text_colour(heading_title, theme.textTheme.bodyMedium.color.value_or(theme.colorScheme.onSurface));
    heading_row->addWidget(heading_title, 1);
    outer->addLayout(heading_row);
    body_ = make_section_body(title, std::move(children), /*grouped=*/false);
    body_->setParent(this);
    const int inset = place_ == SectionPlace::card_in_header_scope ? 8 : 16;
    auto* inset_box = new QVBoxLayout();
    inset_box->setContentsMargins(inset, 0, inset, 0);
    inset_box->addWidget(body_);
    outer->addLayout(inset_box);
    return;
  }
  // The body form and the label shift are decided on this short label, so "Service" and "服务" both
  // reach the rules written for 后台服务. The sectionTitle property keeps the original title.
  const std::string short_label = velmora_setting_label(title);
  label_box_ = new QWidget(this);
  auto* label_column = new QVBoxLayout(label_box_);
  label_column->setContentsMargins(0, 0, 0, 0);
  label_ = text_label(short_label, 15, true, label_box_);
  label_->setObjectName(QStringLiteral("velmoraSectionLabel"));
  label_column->addWidget(label_);
  label_column->addStretch(1);
  body_ = make_section_body(short_label, std::move(children), /*grouped=*/true);
  body_->setParent(this);
  row_ = new QBoxLayout(QBoxLayout::LeftToRight);
  row_->setContentsMargins(16, 8, 16, 8);
  row_->addWidget(label_box_, 0, Qt::AlignTop);
  row_->addWidget(body_, 1);
  outer->addLayout(row_);
  // Gives the row a complete arrangement before its first resize. 560 is below 640, so it starts
  // out stacked.
  arrange(560);
}

// May be called again with another title to change the symbol alone; the heading text stays. Does
// nothing for a row, which has no symbol label.
void VelmoraSettingsSection::useSymbolOf(const std::string& title) {
  if (symbol_ == nullptr) return;
  const std::string symbol = velmora_settings_symbol(title);
  symbol_->setProperty("symbolName", qs(symbol));
  symbol_->setPixmap(symbol_pixmap(symbol, 20, symbol_colour_));
}

void VelmoraSettingsSection::arrange(int width) {
  if (row_ == nullptr) return;
  stacked_ = section_row_stacked(width, kit_text_scale(), has_grid_);
  row_->setDirection(stacked_ ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
  row_->setSpacing(stacked_ ? 6 : 24);
  if (stacked_) {
    // Undoes setFixedWidth(160) from the other branch, which pins both the minimum and the
    // maximum; resetting just one would keep the label narrow.
    label_box_->setMinimumWidth(0);
    label_box_->setMaximumWidth(QWIDGETSIZE_MAX);
    label_box_->layout()->setContentsMargins(0, 0, 0, 0);
  } else {
    label_box_->setFixedWidth(160);
    // The shift lines the label up with the body beside it; stacked, it would only add an empty
    // strip above the label.
    label_box_->layout()->setContentsMargins(0, section_label_shift(label_->text().toStdString()), 0, 0);
  }
}

void VelmoraSettingsSection::paintEvent(QPaintEvent*) {
  if (place_ == SectionPlace::row) return;
  QPainter painter(this);
  // The 18 below the card stay clear.
  VelmoraPanel::paintCard(painter, look_, QSize(width(), std::max(0, height() - 18)));
}

bool VelmoraSettingsSection::hasHeightForWidth() const { return layout() != nullptr && layout()->hasHeightForWidth(); }

// Measures with the row's present direction, even if the width asked about would call for the
// other one. resizeEvent() makes up for that by asking for a new measurement after a switch.
int VelmoraSettingsSection::heightForWidth(int width) const {
  return layout() != nullptr ? layout()->totalHeightForWidth(width) : QWidget::heightForWidth(width);
}

void VelmoraSettingsSection::resizeEvent(QResizeEvent* event) {
  const bool was = stacked_;
  arrange(width());
  // Only a change of direction calls for this. Announcing it at each resize would make the parent
  // lay out again for no gain.
  if (was != stacked_) updateGeometry();
  QWidget::resizeEvent(event);
}

QWidget* make_settings_collection(const common::ThemeData& theme, const std::string& title,
                                  const std::vector<QWidget*>& children, QWidget* parent) {
  auto* collection = new QWidget(parent);
  collection->setObjectName(QStringLiteral("velmoraSettingsCollection"));
  auto* column = new QVBoxLayout(collection);
  column->setContentsMargins(0, 0, 0, 12);
  column->setSpacing(6);
  QLabel* heading = text_label(title, 17, true, collection);
  heading->setObjectName(QStringLiteral("velmoraCollectionTitle"));
  heading->setContentsMargins(40, 0, 0, 0);
  column->addWidget(heading);
  auto* content = new QWidget();
  auto* rows = new QVBoxLayout(content);
  // The panel's content is inset 24 at the sides and 16 at top and bottom (the panel adds only its shadow's room).
  rows->setContentsMargins(24, 16, 24, 16);
  // Row sections bring their own 8 above and below, so two neighbouring rows already stand 16
  // apart.
  rows->setSpacing(0);
  for (QWidget* child : children) rows->addWidget(child);
  auto* panel = new VelmoraPanel(theme, content, 0, collection);
  column->addWidget(panel);
  return collection;
}

// Both widgets are required and become children of the pair. It places them by hand without a
// layout, so it has to announce height-for-width itself.
VelmoraSettingsPair::VelmoraSettingsPair(QWidget* first, QWidget* second, double breakpoint, int gap, QWidget* parent)
    : QWidget(parent), first_(first), second_(second), breakpoint_(breakpoint), gap_(gap) {
  setObjectName(QStringLiteral("velmoraSettingsPair"));
  first_->setParent(this);
  second_->setParent(this);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

int VelmoraSettingsPair::place(int width, bool apply) const {
  const PairLayout layout = settings_pair_layout(width, kit_text_scale(), breakpoint_, gap_);
  // Rounds down, so the two children and the gap never exceed the width: 821 with a gap of 20
  // gives 400 each and leaves one pixel over.
  const int child = static_cast<int>(layout.child_width);
  const int h1 = height_in(first_, child), h2 = height_in(second_, child);
  if (layout.side_by_side) {
    if (apply) {
      first_->setGeometry(0, 0, child, h1);
      second_->setGeometry(child + gap_, 0, child, h2);
    }
    // Each child keeps its own height; the taller one decides the pair's, and the shorter one is
    // not stretched.
    return std::max(h1, h2);
  }
  if (apply) {
    first_->setGeometry(0, 0, child, h1);
    second_->setGeometry(0, h1 + gap_, child, h2);
  }
  return h1 + gap_ + h2;
}

int VelmoraSettingsPair::heightForWidth(int width) const { return place(width, false); }
// The height is measured at the same 820 that is offered as width, so both halves of the hint
// belong together.
QSize VelmoraSettingsPair::sizeHint() const { return QSize(820, place(820, false)); }
QSize VelmoraSettingsPair::minimumSizeHint() const { return QSize(0, 0); }

void VelmoraSettingsPair::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Recorded only here, on a real resize; measuring through heightForWidth() leaves it as it was.
  side_by_side_ = settings_pair_layout(width(), kit_text_scale(), breakpoint_, gap_).side_by_side;
  place(width(), true);
}

VelmoraPreferenceOptions::VelmoraPreferenceOptions(std::vector<QWidget*> children, int preferredColumns,
                                                   bool singleColumn, bool recording, QWidget* parent)
    : QWidget(parent), children_(std::move(children)), preferred_(preferredColumns), single_(singleColumn),
      recording_(recording) {
  setObjectName(recording ? QStringLiteral("velmoraRecordingOptions") : QStringLiteral("velmoraPreferenceOptions"));
  for (QWidget* child : children_) child->setParent(this);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// Fills the children in line by line, each line as high as its tallest child. Column count and
// cell width come from the recording rule or the general grid rule, depending on how the widget
// was built.
int VelmoraPreferenceOptions::place(int width, bool apply) const {
  int columns = 1;
  double cell = width;
  int column_gap = 20, row_gap = 4;
  if (recording_) {
    const RecordingLayout layout = recording_options_layout(width, kit_text_scale(), true);
    columns = layout.per_line;
    cell = layout.child_width;
    column_gap = row_gap = 8;
  } else {
    const OptionsGrid grid = preference_options_grid(width, kit_text_scale(), preferred_, single_);
    columns = grid.columns;
    cell = grid.cell_width;
  }
  // Only a real placement updates the stored count, so a parent that tries out other widths does
  // not change it.
  if (apply) columns_ = columns;
  const int cell_width = static_cast<int>(cell);
  int y = 0;
  for (std::size_t i = 0; i < children_.size(); i += static_cast<std::size_t>(columns)) {
    int line = 0;
    for (int k = 0; k < columns && i + static_cast<std::size_t>(k) < children_.size(); ++k) {
      QWidget* child = children_[i + static_cast<std::size_t>(k)];
      const int h = height_in(child, cell_width);
      // The position uses the unrounded cell so that rounding does not add up across columns. With
      // 803 and four columns a cell is 185.75, and the fourth starts at 617; from the rounded 185
      // it would start at 615.
      if (apply) child->setGeometry(static_cast<int>(k * (cell + column_gap)), y, cell_width, h);
      line = std::max(line, h);
    }
    y += line + row_gap;
  }
  // The loop adds a gap after each line, so the last one is taken off again. Without children
  // there is none to remove, and the height is zero.
  return children_.empty() ? 0 : y - row_gap;
}

int VelmoraPreferenceOptions::heightForWidth(int width) const { return place(width, false); }
QSize VelmoraPreferenceOptions::sizeHint() const { return QSize(700, place(700, false)); }
QSize VelmoraPreferenceOptions::minimumSizeHint() const { return QSize(0, 0); }

void VelmoraPreferenceOptions::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place(width(), true);
}

// Two arrangements of the same parts: with product set, a folder symbol leads the line and the
// change control sits indented below it; otherwise the control ends the line. Both path and change
// must be given, and the returned box takes them over.
QWidget* make_recording_directory(const common::ThemeData& theme, const std::string& label, QWidget* path,
                                  QWidget* change, bool product, QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setObjectName(QStringLiteral("velmoraRecordingDirectory"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  auto* line = new QHBoxLayout();
  line->setSpacing(8);
  if (product) {
    auto* folder = new QLabel(box);
    folder->setObjectName(QStringLiteral("velmoraFolderSymbol"));
    folder->setPixmap(symbol_pixmap("folder", 20, theme.colorScheme.primary));
    line->addWidget(folder);
  }
  line->addWidget(text_label(label, 14, false, box));
  path->setParent(box);
  // The path gets the spare width, which pushes a change control on the same line to the right
  // end.
  line->addWidget(path, 1);
  change->setParent(box);
  if (!product) {
    line->addWidget(change);
    column->addLayout(line);
    return box;
  }
  column->addLayout(line);
  auto* below = new QHBoxLayout();
  below->setContentsMargins(32, 0, 0, 0);
  below->addWidget(change);
  // The stretch keeps the change control at its own width instead of filling the line.
  below->addStretch(1);
  column->addLayout(below);
  return box;
}

// The header is optional and may be null, but the body is required.
QWidget* make_settings_access_layout(QWidget* header, QWidget* body, QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setObjectName(QStringLiteral("velmoraSettingsAccessLayout"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  if (header != nullptr) column->addWidget(header);
  // The stretch gives the body all height left over, while the header keeps what it needs.
  column->addWidget(body, 1);
  return box;
}

}  // namespace velmora::ui::desktop::widgets
