/*
 * Builds the product's ThemeData from a base theme and supplies the rules by which its state
 * colours are read. VelmoraTheme::of picks a palette by the base scheme's brightness, derives a
 * new colour scheme and fills the component styles, using merge to lay motion styles over the
 * static ones. A StateColor holds optional colours per control state, and resolve picks the one
 * that applies. VelmoraPalette::around finds the palette from a live widget instead of a theme.
 * Nothing here keeps state: results are computed anew from the arguments.
 */
#include "velmora/ui/desktop/widgets/velmora_theme.hpp"

#include <QAbstractButton>
#include <QWidget>

#include "velmora/ui/common/hct.hpp"

namespace velmora::ui::desktop::widgets {

using common::Argb;
using common::BorderSide;
using common::Brightness;
using common::ButtonStyle;
using common::ColorScheme;
using common::InputStyle;
using common::MenuStyle;
using common::ScrollbarStyle;
using common::StateColor;
using common::TextStyle;
using common::TextTheme;
using common::ThemeData;
using common::with_opacity;

namespace {

constexpr Argb kTransparent = 0x00000000;
constexpr Argb kWhite = 0xFFFFFFFF;

// The error roles of the seed-based scheme: the error palette does not depend on the seed (tones 40/100 in light,
// 80/20 in dark).
constexpr Argb kLightError = 0xFFBA1A1A;
constexpr Argb kLightOnError = 0xFFFFFFFF;
constexpr Argb kDarkError = 0xFFFFB4AB;
constexpr Argb kDarkOnError = 0xFF690005;

// The scale is 0 to 100 and may be fractional, so a fraction must be multiplied by 100 first, as
// buttons does with strength.
Argb at(Argb colour, double percent) { return with_opacity(colour, percent); }

// Works on its own copy of style; an argument left as nullopt keeps that style's value, so the
// base text style is not changed.
TextStyle with(TextStyle style, std::optional<double> size, std::optional<double> height, std::optional<Argb> colour,
               std::optional<int> weight = std::nullopt) {
  if (size) style.size = size;
  if (height) style.height = height;
  if (colour) style.color = colour;
  if (weight) style.weight = weight;
  return style;
}

// An unset source leaves the target alone, so an overriding style can replace a value but cannot
// clear one.
template <class T>
void take(std::optional<T>& into, const std::optional<T>& from) {
  if (from) into = from;
}

void take_state(StateColor& into, const StateColor& from) {
  take(into.disabled, from.disabled);
  take(into.selected, from.selected);
  take(into.pressed, from.pressed);
  take(into.focused, from.focused);
  take(into.error, from.error);
  take(into.hovered, from.hovered);
  take(into.otherwise, from.otherwise);
  // Once either side asks for hover only when enabled, a merge cannot turn it off.
  into.hovered_when_enabled = into.hovered_when_enabled || from.hovered_when_enabled;
}

}  // namespace

// The order of the tests is the priority: disabled beats selected, then pressed, focused, error
// and hovered. A state whose colour is unset falls through to the next, so a disabled and selected
// control with no disabled colour gets the selected one. The result is empty only if nothing
// matched and otherwise is unset.
std::optional<Argb> resolve(const StateColor& colour, const ControlState& state) {
  if (state.disabled && colour.disabled) return colour.disabled;
  if (state.selected && colour.selected) return colour.selected;
  if (state.pressed && colour.pressed) return colour.pressed;
  if (state.focused && colour.focused) return colour.focused;
  if (state.error && colour.error) return colour.error;
  if (state.hovered && colour.hovered && !(colour.hovered_when_enabled && state.disabled)) return colour.hovered;
  return colour.otherwise;
}

// Values set in over win and the rest of base stays; base comes by value, so the caller's style is
// untouched. Only the fields listed here are merged, so a field added to ButtonStyle needs its own
// line.
ButtonStyle merge(ButtonStyle base, const ButtonStyle& over) {
  take(base.background, over.background);
  take(base.foreground, over.foreground);
  take(base.disabled_background, over.disabled_background);
  take(base.disabled_foreground, over.disabled_foreground);
  take_state(base.overlay, over.overlay);
  take_state(base.text, over.text);
  take_state(base.fill, over.fill);
  take(base.side, over.side);
  take_state(base.side_color, over.side_color);
  take(base.radius, over.radius);
  take(base.min_width, over.min_width);
  take(base.min_height, over.min_height);
  take(base.padding_h, over.padding_h);
  take(base.padding_v, over.padding_v);
  take(base.text_style, over.text_style);
  take(base.hover_duration_ms, over.hover_duration_ms);
  take(base.elevation, over.elevation);
  base.no_splash = base.no_splash || over.no_splash;
  return base;
}

VelmoraPalette VelmoraPalette::around(const QWidget& widget) {
  // A button's text colour is its own (on its fill): its surroundings tell the appearance.
  const QWidget* source = &widget;
  // Climbs past nested buttons to the first ancestor that is not one; a button without a parent is
  // read itself.
  while (source->parentWidget() != nullptr && qobject_cast<const QAbstractButton*>(source) != nullptr) {
    source = source->parentWidget();
  }
  // The window's theme gives every widget its text colour through its style sheet, and its root the palette:
  // light text, or a dark window colour, is the dark appearance.
  const QPalette& palette = source->palette();
  // Either sign is enough. Lightness runs from 0 to 255, and exactly 128 for both counts as light.
  const bool dark =
      palette.color(QPalette::WindowText).lightness() > 128 || palette.color(QPalette::Window).lightness() < 128;
  return of(dark ? Brightness::dark : Brightness::light);
}

VelmoraPalette VelmoraPalette::of(Brightness brightness) {
  if (brightness == Brightness::dark) {
    // The values are positional, so both branches must keep the same order.
    return {0xFF155BBD, 0xFF84BEFF, 0xFF102B4C, 0xFF192434, 0xFFEAF0FA, 0xFFAABBD0, 0xFF111C2B, 0xFF142133,
            0xFF2769BA, 0xFF2A394C, 0xFF91A1B6, 0xFFFFFFFF, at(0xFF244778, 12), 0xFF0071FF, 0xFF00BFE1};
  }
  return {0xFF155BBD, 0xFF155BBD, 0xFFFFFFFF, 0xFFFFFFFF, 0xFF1B2C43, 0xFF64748A, 0xFFF5F8FC, 0xFFFFFFFF,
          0xFF155BBD, 0xFFE0E7EF, 0xFF78889C, 0xFFFFFFFF, at(0xFF244778, 12), 0xFF0071FF, 0xFF00BFE1};
}

int VelmoraMotion::hover(const ThemeContext& context) { return context.disable_animations ? 0 : 180; }

int VelmoraMotion::fold(const ThemeContext& context) { return context.disable_animations ? 0 : 220; }

// Gives the interaction part of a button style: overlay, fill, hover time and radius. Sizes, text
// and border are not set, so merging it over a full style keeps those. The strength is a fraction:
// 0.035 gives a hover fill of 3.5 percent. Without a tint the theme's primary colour is used.
ButtonStyle VelmoraMotion::buttons(const ThemeContext& context, double radius, double strength,
                                   std::optional<Argb> tint) {
  const Argb colour = tint.value_or(context.theme.colorScheme.primary);
  ButtonStyle style;
  style.overlay.disabled = kTransparent;
  style.overlay.pressed = at(colour, 8);
  style.overlay.focused = at(colour, 5);
  // No hovered overlay is set, so a merely hovered button resolves to this clear one and shows the
  // hover through its fill.
  style.overlay.otherwise = kTransparent;
  style.hover_duration_ms = hover(context);
  style.radius = radius;
  // The fill fades between these two: the tint at `strength` while hovered and enabled, else fully clear.
  style.fill.disabled = at(colour, 0);
  style.fill.hovered = at(colour, strength * 100);
  style.fill.otherwise = at(colour, 0);
  return style;
}

MenuStyle VelmoraTheme::menuSurface(const ColorScheme& scheme) {
  MenuStyle style;
  style.background = at(scheme.surface, 98);
  style.shadow = at(0xFF244778, 12);
  style.surface_tint = false;
  style.elevation = 6;
  style.padding = 8;
  style.side = BorderSide{at(scheme.onSurface, 8), 1};
  style.radius = 14;
  return style;
}

ButtonStyle VelmoraTheme::smallAction(const ThemeContext& context, double horizontalPadding) {
  ButtonStyle style;
  TextStyle text = context.theme.textTheme.bodySmall;
  text.height = 1.0;
  text.letter_spacing = 0;
  style.text_style = text;
  style.padding_h = horizontalPadding;
  style.padding_v = 0;
  style.min_width = 0;
  style.min_height = 32;
  style.radius = 6;  // without a side; the tap target shrinks to the button, the content is centred
  return style;
}

ButtonStyle VelmoraTheme::quietAction(const ThemeContext& context) {
  const ColorScheme& scheme = context.theme.colorScheme;
  const Argb muted = scheme.onSurfaceVariant.value_or(scheme.onSurface);
  ButtonStyle style = VelmoraMotion::buttons(context, 6, 0.035, scheme.onSurface);
  style.text.disabled = at(muted, 40);
  style.text.otherwise = at(muted, 85);
  style.background = at(scheme.onSurface, 1.5);
  style.side = BorderSide{at(scheme.onSurface, 11), 1};
  // Focus is tested before hover in resolve, so a focused button under the pointer keeps the 24
  // percent border. The resting colour repeats the 11 percent of side.
  style.side_color.focused = at(scheme.onSurface, 24);
  style.side_color.hovered = at(scheme.onSurface, 17);
  style.side_color.otherwise = at(scheme.onSurface, 11);
  return style;
}

ShapeSpec VelmoraTheme::settingsEntryShape(const ThemeContext& context) {
  return ShapeSpec{6, BorderSide{at(context.theme.colorScheme.onSurface, 6.5), 1}};
}

Argb VelmoraTheme::settingsEntryColor(const ThemeContext& context) {
  return at(context.theme.colorScheme.onSurface, 1.8);
}

// Starts from a copy of the base theme, so what is not assigned here passes through. Source text
// styles are read from base and not from the copy, so overwriting theme.textTheme does not affect
// the styles built after it. With compactControls the field text gets tighter, labels always
// float, motion styles are added and icon buttons get a smaller radius.
ThemeData VelmoraTheme::of(const ThemeContext& context, bool compactControls) {
  const ThemeData& base = context.theme;
  const bool dark = base.colorScheme.brightness == Brightness::dark;
  const VelmoraPalette p = VelmoraPalette::of(base.colorScheme.brightness);
  const double r = controlRadius(compactControls);

  // 1. Text styles.
  TextStyle compact_text = with(base.textTheme.bodyLarge, 14, 1.0, std::nullopt);
  compact_text.letter_spacing = 0;
  TextStyle field = compactControls ? compact_text : base.textTheme.titleMedium;
  field.height = 1.0;
  field.even_leading = true;
  const TextStyle label = compactControls ? compact_text : with(base.textTheme.labelLarge, 14, std::nullopt, std::nullopt, 600);

  // 2. The colour scheme.
  ColorScheme scheme;
  // The scheme starts from defaults, not from the base: a role not assigned below does not inherit
  // the base theme's colour.
  scheme.brightness = base.colorScheme.brightness;
  scheme.primary = p.primary;
  scheme.onPrimary = p.onPrimary;
  scheme.surface = p.surface;
  scheme.onSurface = p.onSurface;
  scheme.onSurfaceVariant = p.muted;
  scheme.background = p.pageBackground;
  scheme.onBackground = p.onSurface;
  // The roles the palette does not give come from the seed colour, as the seed-based tonal scheme derives them.
  const common::SecondaryRoles secondary = common::secondary_from_seed(p.seed, dark);
  scheme.secondary = secondary.secondary;
  scheme.onSecondary = secondary.onSecondary;
  scheme.error = dark ? kDarkError : kLightError;
  scheme.onError = dark ? kDarkOnError : kLightOnError;

  ThemeData theme = base;
  // Both uses of product pass a tint, so the button styles take only the animation switch from it,
  // and it does not matter that the new scheme is assigned afterwards.
  const ThemeContext product{theme, context.disable_animations};
  theme.colorScheme = scheme;

  // 3. Motion overlays and the filled style.
  ButtonStyle motion;
  if (compactControls) motion = VelmoraMotion::buttons(product, 6, 0.045, p.primary);
  ButtonStyle filled;
  filled.min_width = 88;
  filled.min_height = 48;
  filled.padding_h = 22;
  filled.padding_v = 12;
  filled.background = p.filledBackground;
  filled.disabled_background = p.filledDisabledBackground;
  filled.disabled_foreground = p.filledDisabledText;
  filled.foreground = p.filledText;
  filled.text_style = label;
  filled.radius = r;
  // A white tint at strength 0.1 gives a 10 percent white fill on hover. The sizes, padding, label
  // and background set above survive the merge because buttons does not set them.
  if (compactControls) filled = merge(filled, VelmoraMotion::buttons(product, r, 0.1, kWhite));
  filled.radius = r;

  // 4. Extensions.
  theme.velmoraIconTheme = common::VelmoraIconTheme{};

  // 5. The theme.
  theme.visual_density = "standard";
  theme.hintColor = p.muted;
  theme.hoverColor = at(p.primary, 4.5);
  theme.focusColor = at(p.primary, 6);
  theme.highlightColor = at(p.primary, 6);
  theme.splashColor = at(p.primary, 8);
  theme.scaffoldBackgroundColor = p.pageBackground;
  theme.canvasColor = p.surface;
  theme.dividerColor = at(p.onSurface, 6.5);

  TextTheme& text = theme.textTheme;
  for (TextStyle* style : {&text.titleLarge, &text.titleSmall, &text.labelLarge}) style->color = p.onSurface;
  text.titleMedium = with(field, std::nullopt, std::nullopt, p.onSurface);
  // The field style applies here only with both compact controls and Material 3; any other
  // combination gets size 14 with line height 1.55.
  text.bodyLarge = compactControls && base.useMaterial3 ? with(field, std::nullopt, std::nullopt, p.onSurface)
                                                        : with(base.textTheme.bodyLarge, 14, 1.55, p.onSurface);
  text.bodyMedium = with(base.textTheme.bodyMedium, 14, 1.55, p.onSurface);
  text.bodySmall = with(base.textTheme.bodySmall, 12, 1.5, p.muted);

  theme.card_background = at(p.surface, dark ? 72 : 82);
  theme.card_elevation = 0;
  theme.card_radius = 20;
  theme.dialogBackgroundColor = p.surface;
  theme.dialog_radius = 20;

  InputStyle& input = theme.input;
  input.label_style = with(field, std::nullopt, std::nullopt, p.muted);
  input.hint_style = with(field, std::nullopt, std::nullopt, compactControls ? at(p.muted, 45) : p.muted);
  input.floating_label_always = compactControls || base.input.floating_label_always;
  input.padding_h = 16;
  input.padding_v = 12;
  input.filled = true;
  input.fill_color = p.fieldFill;
  input.min_height = 48;
  input.radius = r;
  input.focused_border = BorderSide{p.primary, 1.5};
  // Cleared first so that no state colour of the base theme survives among the new ones. With
  // these entries an invalid field keeps the error colour under the pointer, and a disabled one
  // stays at the resting 12 percent unless it is in error.
  input.border = StateColor{};
  input.border.error = scheme.error;
  input.border.hovered = at(p.primary, 55);
  input.border.hovered_when_enabled = true;
  input.border.otherwise = at(p.onSurface, 12);

  theme.filledButton = filled;
  theme.elevatedButton = filled;
  theme.elevatedButton.elevation = 0;

  ButtonStyle outlined;
  outlined.foreground = p.primary;
  if (compactControls) outlined.text_style = compact_text;
  outlined.min_width = 88;
  outlined.min_height = 48;
  outlined.padding_h = 20;
  outlined.padding_v = 12;
  outlined.side = BorderSide{at(p.primary, 22), 1};
  outlined.radius = r;
  theme.outlinedButton = merge(outlined, motion);
  // Needed after the merge: with compact controls motion brings its radius of 6, which would
  // replace r.
  theme.outlinedButton.radius = r;

  ButtonStyle text_button;
  text_button.foreground = p.primary;
  text_button.min_width = 48;
  text_button.min_height = 48;
  text_button.padding_h = 12;
  text_button.padding_v = 12;
  text_button.text_style = label;
  text_button.radius = r;
  theme.textButton = merge(text_button, motion);
  theme.textButton.radius = r;

  theme.list_tile_radius = r;
  theme.list_tile_icon_color = p.muted;
  theme.list_tile_text_color = p.onSurface;
  theme.list_tile_title = with(base.textTheme.bodyLarge, 14, std::nullopt, p.onSurface, 500);
  theme.list_tile_subtitle = with(base.textTheme.bodySmall, 12, 1.5, p.muted);
  theme.list_tile_padding = 8;
  theme.list_tile_title_gap = 16;
  theme.list_tile_min_vertical_padding = 10;

  theme.chip_background = p.surface;
  theme.chip_label = with(base.textTheme.bodySmall, 13, std::nullopt, p.onSurface);
  theme.chip_secondary_label = with(base.textTheme.bodySmall, 13, std::nullopt, p.primary);
  theme.chip_selected = at(p.primary, 10);
  theme.chip_radius = r;
  theme.chip_side = StateColor{};
  theme.chip_side.hovered = at(p.primary, 55);
  theme.chip_side.focused = at(p.primary, 55);
  theme.chip_side.otherwise = at(p.onSurface, 12);

  theme.menuBar = MenuStyle{};
  theme.menuBar.background = p.surface;
  theme.menuBar.elevation = 2;
  theme.menuBar.radius = 14;
  theme.menu = menuSurface(scheme);
  // Starting from a default MenuStyle drops whatever the base theme had set for popups.
  theme.popupMenu = MenuStyle{};
  theme.popupMenu.background = p.surface;
  theme.popupMenu.radius = 14;
  theme.popupMenu.side = BorderSide{at(p.onSurface, 7), 1};
  theme.popupMenu.elevation = 6;
  theme.popupMenu.shadow = p.menuShadow;
  theme.popupMenu.surface_tint = false;
  theme.popupMenu.text_style = with(base.textTheme.bodyMedium, 14, std::nullopt, p.onSurface);

  ButtonStyle menu_button;
  menu_button.text_style = with(base.textTheme.labelLarge, 13, 1.4, std::nullopt);
  menu_button.text.disabled = at(p.muted, 45);
  menu_button.text.otherwise = p.onSurface;
  menu_button.overlay.otherwise = at(p.primary, 7);
  menu_button.padding_h = 12;
  menu_button.padding_v = 8;
  menu_button.min_width = 180;
  menu_button.min_height = 40;
  menu_button.radius = 9;
  theme.menuButton = menu_button;

  theme.icon_size = 22;
  theme.icon_color = p.muted;
  ButtonStyle icon_button;
  icon_button.foreground = p.muted;
  icon_button.min_width = 40;
  icon_button.min_height = 40;
  icon_button.radius = compactControls ? 5 : 10;
  theme.iconButton = icon_button;

  theme.checkbox_fill = StateColor{};
  // Disabled is tested before selected, so a checked but disabled box gets the 16 percent fill
  // with a 50 percent check mark, not the primary colour.
  theme.checkbox_fill.disabled = at(p.muted, 16);
  theme.checkbox_fill.selected = p.primary;
  theme.checkbox_fill.otherwise = kTransparent;
  theme.checkbox_check = StateColor{};
  theme.checkbox_check.disabled = at(p.muted, 50);
  theme.checkbox_check.otherwise = p.onPrimary;
  theme.checkbox_radius = 4;
  theme.checkbox_side = BorderSide{at(p.muted, 65), 1.5};

  theme.switch_thumb = StateColor{};
  // A disabled switch has the same colours on and off: a 24 percent thumb on a 6 percent track.
  theme.switch_thumb.disabled = at(p.onSurface, 24);
  theme.switch_thumb.selected = p.primary;
  theme.switch_thumb.otherwise = p.muted;
  theme.switch_track = StateColor{};
  theme.switch_track.disabled = at(p.onSurface, 6);
  theme.switch_track.selected = at(p.primary, 18);
  theme.switch_track.otherwise = at(p.onSurface, 10);

  theme.radio_fill = StateColor{};
  theme.radio_fill.selected = p.primary;
  theme.radio_fill.otherwise = at(p.muted, 65);

  theme.tooltip_padding_h = 12;
  theme.tooltip_padding_v = 8;
  theme.tooltip_background = p.onSurface;
  theme.tooltip_radius = 8;
  // Built from a default TextStyle, so no weight, spacing or line height comes from the base
  // theme.
  theme.tooltip_text = with(TextStyle{}, 12, std::nullopt, p.surface);

  theme.scrollbar = ScrollbarStyle{};
  theme.scrollbar.thickness = 4;
  theme.scrollbar.radius = 8;
  theme.scrollbar.thumb.hovered = at(p.muted, 35);
  theme.scrollbar.thumb.otherwise = at(p.muted, 20);
  return theme;
}

// The line runs through the centre at 45 degrees whatever the shape, from lower left to upper
// right since y grows downwards. Its half extent per axis follows from width plus height: for 100
// by 100 at the origin k is 34.85, so it goes from (15.15, 84.85) to (84.85, 15.15). On a wide,
// flat rectangle the ends lie outside: 200 by 40 gives k 41.82 against a half height of 20.
LinearGradient VelmoraBrandGradient::shader(const QRectF& rect) {
  const double k = (rect.width() + rect.height()) * 0.17425;
  const QPointF c = rect.center();
  return LinearGradient{QPointF(c.x() - k, c.y() + k), QPointF(c.x() + k, c.y() - k), 0xFF0071FF, 0xFF00BFE1};
}

}  // namespace velmora::ui::desktop::widgets
