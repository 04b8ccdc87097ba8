#pragma once
// A theme as Qt draws it: the palette and the style sheet of a window's root widget, and the system brightness as
// Qt reports it.

#include <QPalette>
#include <QString>

#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/theme_data.hpp"

class QWidget;

namespace velmora::ui::common::views {

QPalette to_palette(const ThemeData& theme);
// Rules for the controls the theme shapes (buttons, fields, menus, tool tips, scroll bars).
QString to_style_sheet(const ThemeData& theme);
// Sets both on `root`; its children inherit them. `root` also keeps whether the theme carries the product look's
// marker, for the widgets below it.
void apply_theme(QWidget& root, const ThemeData& theme);
// Whether `widget` stands in the product look: the nearest widget at or above it that a theme was applied to
// carries the marker. False when no theme was applied above it.
bool in_product_look(const QWidget& widget);
// The nearest widget at or above `widget` that a theme was applied to; none when there is none.
const QWidget* themed_root(const QWidget& widget);
// The palette of the nearest widget at or above `widget` that a theme was applied to (a style sheet above a widget
// hands it the application's palette, not its themed ancestor's); the widget's own palette when there is none.
QPalette themed_palette(const QWidget& widget);

// The application palette is the platform's (windows set their themes on their own root widgets), so its window
// colour tells the system's brightness.
class QtSystemBrightness final : public SystemBrightness {
 public:
  Brightness brightness() const override;
};

}  // namespace velmora::ui::common::views
