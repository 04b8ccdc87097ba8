#pragma once
// The product look laid over the ambient theme: `VelmoraTheme::of` derives a complete theme (light or dark, normal
// or compact density), a few ready styles, the motion of buttons and the brand gradient. Nothing here keeps
// state: every result is computed from the context it is given.

#include <QPointF>
#include <QRectF>

class QWidget;

#include "velmora/ui/common/theme_data.hpp"

namespace velmora::ui::desktop::widgets {

// What a view knows where it is built: the ambient theme and whether the platform asks for reduced motion.
struct ThemeContext {
  const common::ThemeData& theme;
  bool disable_animations = false;
};

// The product palette by brightness.
struct VelmoraPalette {
  common::Argb seed, primary, onPrimary, surface, onSurface, muted, pageBackground, fieldFill;
  common::Argb filledBackground, filledDisabledBackground, filledDisabledText, filledText, menuShadow;
  common::Argb gradientStart, gradientEnd;
  static VelmoraPalette of(common::Brightness brightness);
  // For a widget that paints itself: dark when the palette it inherits from its window (set from the window's
  // theme) is dark, so painted surfaces follow the dark appearance with the theme's texts.
  static VelmoraPalette around(const QWidget& widget);
};

struct ShapeSpec {
  double radius = 0;
  std::optional<common::BorderSide> side;
};

class VelmoraMotion {
 public:
  // 180 ms, or 0 when the platform asks for reduced motion.
  static int hover(const ThemeContext& context);
  // 220 ms, or 0 under the same condition.
  static int fold(const ThemeContext& context);
  // Pointer feedback: the overlay by state, and a fill of the tint at `strength` while hovered and enabled that
  // fades in over `hover`.
  static common::ButtonStyle buttons(const ThemeContext& context, double radius = 6, double strength = 0.045,
                                     std::optional<common::Argb> tint = std::nullopt);
};

class VelmoraTheme {
 public:
  static common::ThemeData of(const ThemeContext& context, bool compactControls = false);

  static common::MenuStyle menuSurface(const common::ColorScheme& scheme);
  static common::ButtonStyle smallAction(const ThemeContext& context, double horizontalPadding = 16);
  static common::ButtonStyle quietAction(const ThemeContext& context);
  static ShapeSpec settingsEntryShape(const ThemeContext& context);
  static common::Argb settingsEntryColor(const ThemeContext& context);

  // The control radius: 12 in normal density, 6 in compact.
  static double controlRadius(bool compactControls) { return compactControls ? 6 : 12; }
};

struct LinearGradient {
  QPointF start, end;
  common::Argb startColor, endColor;
};

class VelmoraBrandGradient {
 public:
  // From lower left to upper right through the centre: k = (width + height) x 0.17425.
  static LinearGradient shader(const QRectF& rect);
};

// Merges `over` into `base`: every value `over` sets replaces the base's.
common::ButtonStyle merge(common::ButtonStyle base, const common::ButtonStyle& over);

// Resolves a state colour for one control state, in the order the styles are written.
struct ControlState {
  bool disabled = false, selected = false, pressed = false, focused = false, error = false, hovered = false;
};
std::optional<common::Argb> resolve(const common::StateColor& colour, const ControlState& state);

}  // namespace velmora::ui::desktop::widgets
