/*
 * Turns menu entries into the items that PopupMenu draws: plain actions, dividers and switches.
 * Each build returns a description with a function that makes the row's widget later and a tap
 * handler that calls back into the entry. Both hold a bare pointer to the entry, so it must
 * outlive the open menu. Observables carry changes into an open menu: one enables or disables an
 * action, another moves a switch's check mark. Entries handle closing through tryPop, so their
 * items ask the menu not to close itself.
 */
#include "velmora/ui/desktop/widgets/menu_entries.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPointer>
#include <QPushButton>

#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"

namespace velmora::ui::desktop::widgets {

namespace {

// Holds a subscription for as long as the widget it is given to.
class SubscriptionKeeper final : public QObject {
 public:
  // Being a child of the given parent, the keeper is deleted with it, and that ends the
  // subscription.
  SubscriptionKeeper(runtime::Subscription subscription, QObject* parent)
      : QObject(parent), subscription_(std::move(subscription)) {}

 private:
  runtime::Subscription subscription_;
};

// Rows with a symbol use a smaller but heavier font, 13 points in medium weight against 14.
QFont entry_font(bool product_symbol) {
  QFont font;
  font.setPointSizeF(product_symbol ? 13 : 14);
  if (product_symbol) font.setWeight(QFont::Medium);
  return font;
}
}  // namespace

// Tests the enabled state again at the moment of the tap. tryPop comes before the action, so the
// action starts after the menu has been told to go.
void MenuEntryButton::activate() {
  if (!isEnabled()) return;
  tryPop();
  if (action) action();
}

std::vector<PopupMenuEntry> MenuEntryButton::build(const MenuConfig& config) {
  // An entry without a source gets one that is true, so the item below can hand the menu an
  // observable to watch.
  if (!enabled) enabled = std::make_shared<runtime::Observable<bool>>(true);
  PopupMenuItem item;
  item.height = config.height;
  item.padding = 0;
  item.enabled = isEnabled();
  // The symbol needs a theme with the product look as well as a symbol name; otherwise the row is
  // text only and a dangerous entry keeps the normal text colour.
  const bool with_symbol = theme != nullptr && common::carries_product_look(*theme) && !symbol.empty();
  const bool is_enabled = isEnabled();
  item.child = [this, with_symbol, is_enabled, config]() -> QWidget* {
    const common::ThemeData& look = theme != nullptr ? *theme : common::MyTheme::lightTheme();
    const common::ColorScheme& scheme = look.colorScheme;
    auto* row = new QWidget();
    auto* layout = new QHBoxLayout(row);
    // A symbol row is inset further: a padding of 8 becomes 14 at the left and right, with 2 above
    // and below.
    layout->setContentsMargins(with_symbol ? 6 + padding : padding, with_symbol ? 2 : 0, with_symbol ? 6 + padding : padding,
                               with_symbol ? 2 : 0);
    if (with_symbol) {
      // The symbol keeps the error colour of a dangerous entry even while disabled.
      const common::Argb colour = danger ? scheme.error : scheme.onSurfaceVariant.value_or(scheme.onSurface);
      auto* icon = new QLabel(row);
      icon->setObjectName(QStringLiteral("symbol"));
      icon->setPixmap(symbol_pixmap(symbol, 18, colour));
      icon->setFixedSize(18, 18);
      icon->setProperty("danger", danger);
      icon->setProperty("colour", QVariant::fromValue(colour));
      layout->addWidget(icon);
      layout->addSpacing(12);
    }
    auto* text = new QLabel(QString::fromStdString(label), row);
    text->setObjectName(QStringLiteral("label"));
    text->setFont(entry_font(with_symbol));
    // Enabled: the large title's colour (the error colour for a dangerous entry with its symbol); disabled: grey.
    // Both are set, so that the label follows the item's button when `enabled` changes while the menu is open.
    const common::Argb colour =
        with_symbol && danger ? scheme.error : look.textTheme.titleLarge.color.value_or(scheme.onSurface);
    QPalette palette = text->palette();
    palette.setColor(QPalette::Active, QPalette::WindowText, QColor::fromRgba(colour));
    palette.setColor(QPalette::Inactive, QPalette::WindowText, QColor::fromRgba(colour));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor::fromRgba(kDisabledTextColor));
    text->setPalette(palette);
    text->setProperty("danger", danger && is_enabled);
    layout->addWidget(text, 1);
    if (config.boxWidth) row->setFixedWidth(*config.boxWidth);
    row->setFixedHeight(config.height);
    return row;
  };
  item.onTap = [this] { activate(); };
  // activate has already called tryPop, so the menu must not close a second time after the tap.
  item.closesMenu = false;
  item.enabledSource = enabled;
  return {item};
}

std::vector<PopupMenuEntry> MenuEntryDivider::build(const MenuConfig& config) {
  return {PopupMenuDivider{config.dividerHeight}};
}

// Asks for the opposite of the present value but does not change it here. The mark moves when
// setOption sets the value, and tasks_ holds the work meanwhile.
void MenuEntrySwitchBase::press() {
  tryPop();
  tasks_.add(setOption(!value.get()));
}

std::vector<PopupMenuEntry> MenuEntrySwitchBase::build(const MenuConfig& config) {
  PopupMenuItem item;
  item.height = config.height;
  item.padding = 0;
  item.enabled = isEnabled();
  item.child = [this, config]() -> QWidget* {
    auto* row = new QWidget();
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(padding, 0, padding, 0);
    auto* label = new QLabel(QString::fromStdString(text), row);
    label->setFont(entry_font(false));
    layout->addWidget(label, 1);
    // A mouse click does not reach the box: PopupMenu makes the row transparent to the mouse, so
    // the item's button takes the click and calls press.
    auto* box = new QCheckBox(row);
    box->setObjectName(QStringLiteral("check"));
    box->setChecked(value.get());
    // The box shows the value as it changes while the menu is open (a slow first read, a write read back).
    QPointer<QCheckBox> guard(box);
    // The keeper is a child of the box, so the listening stops when the row is destroyed.
    new SubscriptionKeeper(value.listen([guard](const bool& on) {
      if (guard) guard->setChecked(on);
    }), box);
    layout->addWidget(box, 0, Qt::AlignRight);
    if (config.boxWidth) row->setFixedWidth(*config.boxWidth);
    row->setFixedHeight(config.height);
    return row;
  };
  item.onTap = [this] { press(); };
  item.closesMenu = false;
  return {item};
}

// The first read starts at once. Until it finishes, the value is whatever the base class began
// with.
MenuEntrySwitch::MenuEntrySwitch(std::function<runtime::Task<bool>()> getter,
                                 std::function<runtime::Task<void>(bool)> setter, std::string label)
    : getter_(std::move(getter)), setter_(std::move(setter)) {
  text = std::move(label);
  tasks_.add(read());
}

runtime::Task<void> MenuEntrySwitch::read() {
  const bool current = co_await getter_();
  value.set(current);
}

// Reads the value back after the write, so the box shows what was really stored: if true is asked
// for and the getter still says false, it shows false. No value means nothing to do.
runtime::Task<void> MenuEntrySwitch::setOption(std::optional<bool> v) {
  if (!v) co_return;
  co_await setter_(*v);
  const bool stored = co_await getter_();
  value.set(stored);
}

// Has no getter: the caller supplies the starting value, and the value asked for is taken as
// stored once the setter has finished.
MenuEntrySwitchSync::MenuEntrySwitchSync(std::function<runtime::Task<void>(bool)> setter, bool current,
                                         std::string label)
    : setter_(std::move(setter)) {
  text = std::move(label);
  value.set(current);
}

runtime::Task<void> MenuEntrySwitchSync::setOption(std::optional<bool> v) {
  if (!v) co_return;
  co_await setter_(*v);
  value.set(*v);
}

// The dismiss step runs before the handler, and either may be empty. With no handler the button is
// disabled, so the dismiss step alone cannot be triggered by a click.
QWidget* makeMenuButton(std::function<void()> onPressed, std::function<void()> dismissStep, const QString& text,
                        QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setFlat(true);
  button->setEnabled(static_cast<bool>(onPressed));
  QObject::connect(button, &QPushButton::clicked, button, [onPressed, dismissStep] {
    if (dismissStep) dismissStep();
    if (onPressed) onPressed();
  });
  return button;
}

}  // namespace velmora::ui::desktop::widgets
