/*
 * Turns a ThemeData into a Qt palette and a style sheet and puts both on a root widget.
 * apply_theme also leaves a dynamic property on that root, and the lookups climb the parent chain
 * until they meet it, so a nested themed root wins over an outer one. Many colours the theme
 * leaves unset fall back to its colour scheme or to a faded text colour. The system's brightness
 * is read apart from all this, from the application's palette.
 */
#include "velmora/ui/common/views/qt_theme.hpp"

#include <QVariant>

#include "velmora/ui/common/validation_rules.hpp"

#include <QGuiApplication>
#include <QWidget>

namespace velmora::ui::common::views {

namespace {

// The alpha is written as QColor holds it, from 0 to 255, so a half-transparent colour ends in 128
// and not in 0.5.
QString css(Argb argb) {
  const QColor c = to_qcolor(argb);
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// QString::number writes no trailing zeros: 8.0 becomes 8px and 4.5 becomes 4.5px.
QString px(double value) { return QString::number(value) + QStringLiteral("px"); }

// The palette and the style sheet both take their text colour from here, so that the two agree
// whether or not the theme sets a body colour.
Argb text_colour(const ThemeData& theme) {
  return theme.textTheme.bodyMedium.color.value_or(theme.colorScheme.onSurface);
}

}  // namespace

QPalette to_palette(const ThemeData& theme) {
  QPalette palette;
  const ColorScheme& scheme = theme.colorScheme;
  const QColor text = to_qcolor(text_colour(theme));
  palette.setColor(QPalette::Window, to_qcolor(theme.scaffoldBackgroundColor));
  palette.setColor(QPalette::WindowText, text);
  // The same fallback as the field rule in to_style_sheet; the two should change together, or a
  // field would differ between palette and sheet.
  palette.setColor(QPalette::Base, to_qcolor(theme.input.fill_color.value_or(scheme.surface)));
  palette.setColor(QPalette::AlternateBase, to_qcolor(theme.cardColor));
  palette.setColor(QPalette::Text, text);
  palette.setColor(QPalette::Button, to_qcolor(theme.cardColor));
  palette.setColor(QPalette::ButtonText, text);
  palette.setColor(QPalette::Highlight, to_qcolor(scheme.primary));
  palette.setColor(QPalette::HighlightedText, to_qcolor(scheme.onPrimary));
  palette.setColor(QPalette::ToolTipBase, to_qcolor(theme.tooltip_background.value_or(theme.cardColor)));
  palette.setColor(QPalette::ToolTipText, text);
  // An unset hint colour becomes the text colour at 60, against 38 for disabled text, which keeps
  // a placeholder apart from a disabled field's content.
  palette.setColor(QPalette::PlaceholderText, to_qcolor(theme.hintColor.value_or(with_opacity(text_colour(theme), 60))));
  palette.setColor(QPalette::Link, to_qcolor(scheme.secondary));
  palette.setColor(QPalette::BrightText, to_qcolor(scheme.error));
  // setColor without a group writes the role for all groups, so these Disabled entries have to
  // come after the general ones or they would be overwritten.
  palette.setColor(QPalette::Disabled, QPalette::Text, to_qcolor(with_opacity(text_colour(theme), 38)));
  palette.setColor(QPalette::Disabled, QPalette::WindowText, to_qcolor(with_opacity(text_colour(theme), 38)));
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, to_qcolor(with_opacity(text_colour(theme), 38)));
  return palette;
}

QString to_style_sheet(const ThemeData& theme) {
  const ColorScheme& scheme = theme.colorScheme;
  const Argb text = text_colour(theme);
  // The order of the rules matters. Selectors on different widget types weigh the same in Qt, and
  // among equals the later rule wins, so the general QWidget colour has to stay ahead of the rules
  // for buttons, fields and menus.
  QString sheet;
  // Every widget draws its text in the theme's colour: once a style sheet is set, children no longer take the text
  // colour from the palette, and plain widgets (labels, check boxes, group titles) would draw the style's black.
  sheet += QStringLiteral("QWidget { color: %1; }\n").arg(css(text));
  sheet += QStringLiteral("QWidget:disabled { color: %1; }\n").arg(css(with_opacity(text, 38)));
  // Filled (default) buttons.
  sheet += QStringLiteral("QPushButton { border: none; border-radius: %1; padding: 6px 16px; background: %2; color: %3; }\n")
               .arg(px(theme.filledButton.radius.value_or(8)), css(theme.filledButton.background.value_or(scheme.primary)),
                    css(theme.filledButton.foreground.value_or(scheme.onPrimary)));
  // Without disabled colours in the theme, both parts come from the text colour: 12 for the
  // background and 38 for the label, the same 38 that other disabled text gets.
  sheet += QStringLiteral("QPushButton:disabled { background: %1; color: %2; }\n")
               .arg(css(theme.filledButton.disabled_background.value_or(with_opacity(text, 12))),
                    css(theme.filledButton.disabled_foreground.value_or(with_opacity(text, 38))));
  // Outlined dialog buttons and the chips of dialogs (validation rules, tags), chosen by name and property.
  sheet += QStringLiteral("QPushButton#outlineButton { background: transparent; color: %1; border: 1px solid %2; }\n"
                          "QPushButton#outlineButton:disabled { background: transparent; color: %3; }\n")
               .arg(css(scheme.primary), css(with_opacity(scheme.primary, 35)), css(with_opacity(text, 38)));
  // The id in these selectors outweighs the plain QPushButton rules. A chosen chip sets no text
  // colour and so keeps the base chip's. Qt matches a property selector when the widget is
  // polished, so a chip whose property changes later has to be polished again to change its look.
  sheet += QStringLiteral("QPushButton#chip { border-radius: 8px; padding: 4px 10px; border: 1px solid %1; "
                          "background: transparent; color: %2; }\n"
                          "QPushButton#chip[chip=\"pass\"] { color: %3; background: %4; border-color: %4; }\n"
                          "QPushButton#chip[chip=\"fail\"] { color: %5; background: %6; border-color: %6; }\n"
                          "QPushButton#chip[chip=\"chosen\"] { background: %7; border-color: %8; }\n")
               .arg(css(with_opacity(text, 12)), css(text), css(kRulePassText), css(kRulePassBackground),
                    css(kRuleFailText), css(kRuleFailBackground), css(with_opacity(scheme.primary, 20)),
                    css(scheme.primary));
  // Flat buttons are the text buttons.
  sheet += QStringLiteral("QPushButton[flat=\"true\"] { background: transparent; border-radius: %1; color: %2; }\n")
               .arg(px(theme.textButton.radius.value_or(18)), css(theme.textButton.foreground.value_or(scheme.primary)));
  // Fields.
  sheet += QStringLiteral("QLineEdit, QTextEdit, QPlainTextEdit, QComboBox { border-radius: %1; padding: 4px 8px; "
                          "background: %2; color: %3; border: 1px solid %4; }\n")
               .arg(px(theme.input.radius), css(theme.input.fill_color.value_or(scheme.surface)), css(text),
                    css(theme.input.border.otherwise.value_or(0x00000000)));
  // The rules for hover and focus set the border's colour alone. Its 1px width comes from the
  // field rule above, which keeps it even when the resting colour is fully transparent, so a field
  // does not change size when the colour appears.
  if (theme.input.border.hovered) {
    // Hover marks only an enabled field.
    sheet += QStringLiteral("QLineEdit:hover:enabled, QTextEdit:hover:enabled, QPlainTextEdit:hover:enabled, "
                            "QComboBox:hover:enabled { border-color: %1; }\n")
                 .arg(css(*theme.input.border.hovered));
  }
  if (theme.input.focused_border) {
    sheet += QStringLiteral("QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus { border-color: %1; }\n")
                 .arg(css(theme.input.focused_border->color));
  }
  // Lists, trees and tables with their column headers. A widget a sheet styles takes the application's palette for
  // whatever the sheet leaves out, not the window's, so without these a list stayed white in the dark theme under
  // the theme's light text.
  sheet += QStringLiteral("QAbstractItemView { background: %1; color: %2; alternate-background-color: %3; "
                          "selection-background-color: %4; selection-color: %5; }\n"
                          "QHeaderView { background: %1; }\n"
                          "QHeaderView::section { background: %3; color: %2; border: none; border-right: 1px solid %6; "
                          "border-bottom: 1px solid %6; padding: 2px 6px; }\n")
               .arg(css(scheme.surface), css(text), css(theme.cardColor), css(scheme.primary), css(scheme.onPrimary),
                    css(with_opacity(text, 12)));
  // Menus and tool tips.
  sheet += QStringLiteral("QMenu { background: %1; border-radius: %2; border: %3px solid %4; color: %5; }\n")
               .arg(css(theme.popupMenu.background.value_or(scheme.surface)), px(theme.popupMenu.radius.value_or(8)),
                    QString::number(theme.popupMenu.side ? theme.popupMenu.side->width : 0),
                    css(theme.popupMenu.side ? theme.popupMenu.side->color : 0), css(text));
  sheet += QStringLiteral("QMenuBar { background: %1; }\n").arg(css(theme.menuBar.background.value_or(scheme.surface)));
  // Scroll bars.
  const double thickness = theme.scrollbar.thickness;
  // The margin counts on both sides of the handle: a thickness of 8 with a margin of 2 makes a bar
  // 12px across, and the handle keeps its 8px.
  const double margin = theme.scrollbar.cross_axis_margin.value_or(0);
  sheet += QStringLiteral("QScrollBar:vertical { width: %1; margin: 0 %2 0 %2; background: transparent; }\n"
                          "QScrollBar:horizontal { height: %1; margin: %2 0 %2 0; background: transparent; }\n")
               .arg(px(thickness + 2 * margin), px(margin));
  // An unset radius becomes half the thickness, which gives the handle round ends. The 20px
  // minimum leaves something to grab when the content is very long, and the zero-sized add-line
  // and sub-line remove the arrow buttons.
  sheet += QStringLiteral("QScrollBar::handle { background: %1; border-radius: %2; min-height: 20px; min-width: 20px; }\n"
                          "QScrollBar::handle:hover { background: %3; }\n"
                          "QScrollBar::handle:pressed { background: %4; }\n"
                          "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }\n")
               .arg(css(theme.scrollbar.thumb.otherwise.value_or(0xFF9E9E9E)),
                    px(theme.scrollbar.radius.value_or(thickness / 2)),
                    css(theme.scrollbar.thumb.hovered.value_or(0xFF616161)),
                    // A dragged handle is under the pointer: pressed, else the hover colour, else the resting one.
                    css(theme.scrollbar.thumb.pressed.value_or(
                        theme.scrollbar.thumb.hovered.value_or(theme.scrollbar.thumb.otherwise.value_or(0xFF9E9E9E)))));
  return sheet;
}

namespace {
// The dynamic property a themed root keeps: whether its theme carries the product look's marker.
constexpr const char* kProductLookProperty = "velmoraIconTheme";
}  // namespace

// Can be called again on the same root to change its theme, as the sheet, the palette and the
// property are each replaced.
void apply_theme(QWidget& root, const ThemeData& theme) {
  root.setAutoFillBackground(true);
  // The sheet first, then the palette: setting a sheet re-polishes the widget, which would otherwise leave the
  // palette it set behind.
  root.setStyleSheet(to_style_sheet(theme));
  root.setPalette(to_palette(theme));
  // The property is set for either answer. That it exists marks a themed root; its value tells
  // whether the look's marker was found.
  root.setProperty(kProductLookProperty, carries_product_look(theme));
}

// Starts at the widget itself, so a root finds itself. The test is isValid and not the value,
// because a root marked false is still a themed root. A tree without any gives nullptr.
const QWidget* themed_root(const QWidget& widget) {
  for (const QWidget* at = &widget; at != nullptr; at = at->parentWidget()) {
    if (at->property(kProductLookProperty).isValid()) return at;
  }
  return nullptr;
}

// Takes the root's palette, since a styled child may carry the application's colours in place of
// the theme's. Outside a themed tree the widget's own palette has to do.
QPalette themed_palette(const QWidget& widget) {
  const QWidget* root = themed_root(widget);
  return root != nullptr ? root->palette() : widget.palette();
}

// The nearest root decides: a false marker ends the climb even when a root further out is marked
// true.
bool in_product_look(const QWidget& widget) {
  for (const QWidget* at = &widget; at != nullptr; at = at->parentWidget()) {
    const QVariant marked = at->property(kProductLookProperty);
    if (marked.isValid()) return marked.toBool();
  }
  return false;
}

Brightness QtSystemBrightness::brightness() const {
  // lightness runs from 0 to 255 and is split in the middle: a window grey of 32 is dark, 240 is
  // light, and exactly 128 counts as light. apply_theme sets its palette on a root widget and not
  // on the application, so the app's own theme does not feed back into this answer.
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128 ? Brightness::dark : Brightness::light;
}

}  // namespace velmora::ui::common::views
