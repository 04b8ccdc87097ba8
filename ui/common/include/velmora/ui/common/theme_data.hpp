#pragma once
// A complete visual theme as plain data: what the upstream themes and the product look specify (colours, text
// styles, shapes, per-control settings). Views turn it into Qt palettes and style sheets (qt_theme.hpp).

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/common/colors.hpp"

namespace velmora::ui::common {

enum class Brightness { light, dark };

struct TextStyle {
  std::optional<double> size;
  std::optional<double> height;  // line height as a multiple of the size
  std::optional<Argb> color;     // none: inherited
  std::optional<int> weight;     // 100..900
  std::optional<double> letter_spacing;
  bool even_leading = false;
};

struct ColorScheme {
  Brightness brightness = Brightness::light;
  Argb primary = 0, onPrimary = 0, secondary = 0, onSecondary = 0, error = 0, onError = 0;
  Argb surface = 0, onSurface = 0, background = 0, onBackground = 0;
  std::optional<Argb> onSurfaceVariant;
};

struct TextTheme {
  TextStyle titleLarge, titleMedium, titleSmall, bodyLarge, bodyMedium, bodySmall, labelLarge;
};

// A colour that depends on the control's state, resolved in the order written: disabled before selected, pressed
// before focused, error before hover. Unset entries fall through to `otherwise`.
struct StateColor {
  std::optional<Argb> disabled, selected, pressed, focused, error, hovered;
  std::optional<Argb> otherwise;
  // The hover colour applies only to an enabled control (a disabled one falls through to `otherwise`).
  bool hovered_when_enabled = false;
};

struct BorderSide {
  Argb color = 0;
  double width = 1;
};

struct ButtonStyle {
  std::optional<Argb> background, foreground, disabled_background, disabled_foreground;
  StateColor overlay;          // press/focus feedback
  StateColor text;             // text and icon colour by state
  StateColor fill;             // background by state
  std::optional<BorderSide> side;
  StateColor side_color;
  std::optional<double> radius;
  std::optional<double> min_width, min_height;
  std::optional<double> padding_h, padding_v;
  std::optional<TextStyle> text_style;
  std::optional<int> hover_duration_ms;  // an animated hover fill
  std::optional<double> elevation;
  bool no_splash = false;
};

struct InputStyle {
  bool dense = false;
  bool filled = false;
  std::optional<Argb> fill_color;
  double radius = 0;
  std::optional<double> padding_h, padding_v;
  std::optional<double> min_height;
  std::optional<TextStyle> label_style, hint_style;
  bool floating_label_always = false;
  std::optional<BorderSide> focused_border;
  StateColor border;  // error, hovered (enabled), otherwise
};

struct ScrollbarStyle {
  double thickness = 6;
  std::optional<double> cross_axis_margin;
  std::optional<double> radius;
  StateColor thumb;  // pressed = dragged
};

struct MenuStyle {
  std::optional<Argb> background;
  std::optional<Argb> shadow;
  bool surface_tint = true;
  std::optional<double> elevation;
  std::optional<double> padding;
  std::optional<BorderSide> side;
  std::optional<double> radius;
  std::optional<TextStyle> text_style;
};

// The interface's own extra colours, carried by both upstream themes.
struct ColorThemeExtension {
  Argb windowBorder = 0, comboBorder = 0, toolbarBorder = 0, highlight = 0, dragHandle = 0, shadow = 0;
  Argb errorBannerBackground = 0, currentUserMark = 0, toastBackground = 0, toastText = 0, divider = 0;

  static ColorThemeExtension light();
  static ColorThemeExtension dark();
  // Every field interpolated at t.
  ColorThemeExtension lerp(const ColorThemeExtension& other, double t) const;
  friend bool operator==(const ColorThemeExtension&, const ColorThemeExtension&) = default;
};

// The tab strip's colours, carried by both upstream themes.
struct TabbarTheme {
  Argb selectedTabIconColor = 0, unSelectedTabIconColor = 0, selectedTextColor = 0, unSelectedTextColor = 0;
  Argb selectedIconColor = 0, unSelectedIconColor = 0, dividerColor = 0, hoverColor = 0, closeHoverColor = 0;
  Argb selectedTabBackgroundColor = 0;

  static TabbarTheme light();
  static TabbarTheme dark();
  TabbarTheme lerp(const TabbarTheme& other, double t) const;
  friend bool operator==(const TabbarTheme&, const TabbarTheme&) = default;
};

// The product look's marker, an extension without data: its presence in a theme says that what is drawn with it
// is in the product look (the product's symbols, menu entries and combo boxes). Between two themes it stays itself.
struct VelmoraIconTheme {
  VelmoraIconTheme lerp(const VelmoraIconTheme&, double) const { return *this; }
  friend bool operator==(const VelmoraIconTheme&, const VelmoraIconTheme&) = default;
};

struct ThemeData {
  Brightness brightness = Brightness::light;
  bool useMaterial3 = false;
  ColorScheme colorScheme;
  Argb scaffoldBackgroundColor = 0;
  Argb dialogBackgroundColor = 0;
  Argb canvasColor = 0;
  Argb cardColor = 0;
  std::optional<Argb> hoverColor, hintColor, focusColor, highlightColor, splashColor, dividerColor;
  bool no_ink_splash = false;
  std::string visual_density = "platform";
  TextTheme textTheme;

  // Cards and dialogs.
  std::optional<Argb> card_background;
  std::optional<double> card_radius, card_elevation;
  double dialog_elevation = 0;
  double dialog_radius = 0;
  std::optional<Argb> dialog_border;

  InputStyle input;
  ButtonStyle textButton, filledButton, elevatedButton, outlinedButton, menuButton, iconButton;
  double switch_splash_radius = 0, radio_splash_radius = 0, checkbox_splash_radius = 0;
  double checkbox_radius = 0;
  StateColor checkbox_fill, checkbox_check, switch_thumb, switch_track, radio_fill;
  std::optional<BorderSide> checkbox_side;
  double list_tile_radius = 0;
  std::optional<Argb> list_tile_icon_color, list_tile_text_color;
  std::optional<TextStyle> list_tile_title, list_tile_subtitle;
  std::optional<double> list_tile_padding, list_tile_title_gap, list_tile_min_vertical_padding;
  MenuStyle menuBar, menu, popupMenu;
  std::optional<Argb> tabBarLabelColor;
  int tooltip_wait_ms = 0;
  std::optional<double> tooltip_padding_h, tooltip_padding_v, tooltip_radius;
  std::optional<Argb> tooltip_background;
  std::optional<TextStyle> tooltip_text;
  std::optional<double> icon_size;
  std::optional<Argb> icon_color;
  ScrollbarStyle scrollbar;
  // Chips.
  std::optional<Argb> chip_background, chip_selected;
  std::optional<TextStyle> chip_label, chip_secondary_label;
  std::optional<double> chip_radius;
  StateColor chip_side;

  // Theme extensions. The upstream themes always carry the first two; the product look adds the marker
  // VelmoraIconTheme (its presence says that a subtree is drawn in the product look).
  std::optional<ColorThemeExtension> colorExtension;
  std::optional<TabbarTheme> tabbarExtension;
  std::optional<VelmoraIconTheme> velmoraIconTheme;
};

// Whether `theme` carries the product look's marker.
inline bool carries_product_look(const ThemeData& theme) { return theme.velmoraIconTheme.has_value(); }

}  // namespace velmora::ui::common
