#include "velmora/ui/common/my_theme.hpp"

namespace velmora::ui::common {

namespace {

// Material colours used by the themes.
constexpr Argb kBlue = 0xFF2196F3;
constexpr Argb kBlack87 = 0xDD000000;
constexpr Argb kWhite = 0xFFFFFFFF;
constexpr Argb kBlack = 0xFF000000;
constexpr Argb kWhite70 = 0xB3FFFFFF;
constexpr Argb kWhite10 = 0x1AFFFFFF;
constexpr Argb kWhite12 = 0x1FFFFFFF;
constexpr Argb kWhite24 = 0x3DFFFFFF;
constexpr Argb kTransparent = 0x00000000;
constexpr Argb kAccent = 0xFF0071FF;

TextStyle sized(double size, std::optional<double> height = std::nullopt, std::optional<Argb> colour = std::nullopt) {
  TextStyle style;
  style.size = size;
  style.height = height;
  style.color = colour;
  return style;
}

// What the light and the dark theme share.
ThemeData common_theme(Brightness brightness) {
  ThemeData theme;
  theme.brightness = brightness;
  theme.useMaterial3 = false;
  theme.splashColor = kTransparent;
  theme.highlightColor = kTransparent;
  theme.no_ink_splash = true;
  theme.visual_density = "platform";
  theme.dialog_elevation = 15;
  theme.dialog_radius = 18;
  theme.input.dense = true;
  theme.input.filled = true;
  theme.input.radius = 8;
  theme.textButton.no_splash = true;
  theme.textButton.radius = 18;
  theme.filledButton.background = kAccent;
  theme.filledButton.radius = 8;
  theme.outlinedButton.radius = 8;
  theme.switch_splash_radius = 0;
  theme.radio_splash_radius = 0;
  theme.checkbox_splash_radius = 0;
  theme.checkbox_radius = 5;  // without a side
  theme.list_tile_radius = 5;
  theme.popupMenu.radius = 8;
  theme.tooltip_wait_ms = 1500;
  theme.scrollbar.thickness = 6;
  theme.scrollbar.cross_axis_margin = 4;
  return theme;
}

ThemeData make_light() {
  ThemeData theme = common_theme(Brightness::light);
  theme.scaffoldBackgroundColor = kWhite;
  theme.dialogBackgroundColor = kWhite;
  theme.canvasColor = kWhite;
  theme.cardColor = 0xFFEFEFF2;
  theme.hoverColor = 0xFFE0E0E0;
  theme.hintColor = 0xFFAAAAAA;
  theme.colorScheme = ColorScheme{Brightness::light, kBlue, kWhite, 0xFF0071FF, kBlack, 0xFFB00020, kWhite,
                                  kWhite,           kBlack, 0xFFEFEFF2, kBlack, std::nullopt};
  theme.textTheme.titleLarge = sized(19, std::nullopt, kBlack87);
  theme.textTheme.titleSmall = sized(14, std::nullopt, kBlack87);
  theme.textTheme.bodyMedium = sized(14, 1.25, kBlack87);
  theme.textTheme.bodySmall = sized(12, 1.25, kBlack87);
  theme.textTheme.labelLarge = sized(16, std::nullopt, 0xAA0071FF);
  theme.dialog_border = 0xFFEFEFF2;
  theme.input.fill_color = 0xFFEFEFF2;
  theme.outlinedButton.background = 0xFFEFEFF2;
  theme.outlinedButton.foreground = kBlack87;
  theme.menuBar.background = kWhite;
  theme.popupMenu.background = kWhite;
  theme.popupMenu.side = BorderSide{0xFFECECEC, 1};
  theme.tabBarLabelColor = kBlack87;
  theme.scrollbar.thumb.pressed = 0xFF212121;
  theme.scrollbar.thumb.hovered = 0xFF616161;
  theme.scrollbar.thumb.otherwise = 0xFF9E9E9E;
  theme.colorExtension = ColorThemeExtension::light();
  theme.tabbarExtension = TabbarTheme::light();
  return theme;
}

ThemeData make_dark() {
  ThemeData theme = common_theme(Brightness::dark);
  theme.scaffoldBackgroundColor = 0xFF18191E;
  theme.dialogBackgroundColor = 0xFF18191E;
  theme.canvasColor = 0xFF18191E;
  theme.cardColor = 0xFF24252B;
  theme.hoverColor = 0xFF2D2E35;
  theme.colorScheme = ColorScheme{Brightness::dark, kBlue, kBlack, 0xFF0071FF, kBlack, 0xFFCF6679, kBlack,
                                  0xFF121212,       kWhite, 0xFF24252B, kWhite, std::nullopt};
  theme.textTheme.titleLarge = sized(19);
  theme.textTheme.titleSmall = sized(14);
  theme.textTheme.bodyMedium = sized(14, 1.25);
  theme.textTheme.bodySmall = sized(12, 1.25);
  theme.textTheme.labelLarge = sized(16, std::nullopt, 0xAA0071FF);
  theme.textTheme.labelLarge.weight = 700;
  theme.dialog_border = 0xFF24252B;
  theme.input.fill_color = 0xFF24252B;
  theme.textButton.foreground = kWhite70;
  theme.textButton.disabled_foreground = kWhite70;
  theme.filledButton.foreground = kWhite;
  theme.filledButton.disabled_foreground = kWhite70;
  theme.filledButton.disabled_background = kWhite10;
  theme.outlinedButton.background = 0xFF24252B;
  theme.outlinedButton.side = BorderSide{kWhite12, 0.5};
  theme.outlinedButton.foreground = kWhite70;
  theme.outlinedButton.disabled_foreground = kWhite70;
  theme.menuBar.background = 0xFF121212;
  theme.popupMenu.side = BorderSide{kWhite24, 1};
  theme.tabBarLabelColor = kWhite70;
  theme.scrollbar.thumb.pressed = 0xFFF5F5F5;
  theme.scrollbar.thumb.hovered = 0xFFE0E0E0;
  theme.scrollbar.thumb.otherwise = 0xFF9E9E9E;
  theme.colorExtension = ColorThemeExtension::dark();
  theme.tabbarExtension = TabbarTheme::dark();
  return theme;
}

}  // namespace

ColorThemeExtension ColorThemeExtension::light() {
  return {0xFFCCCCCC, 0xFFBBBBBB, 0x42000000, 0xFFE5E5E5, 0xFF424242, 0xFF000000,
          0xFFFDEEEB, 0xFF4CAF50, with_opacity(kBlack, 60), kWhite, 0x61000000};
}

ColorThemeExtension ColorThemeExtension::dark() {
  return {0xFF555555, 0xFFE5E5E5, 0x3DFFFFFF, 0xFF3F3F3F, 0xFF9E9E9E, 0xFF9E9E9E,
          0xFF470F2D, 0xFF69F0AE, with_opacity(kWhite, 60), kBlack, 0x62FFFFFF};
}

ColorThemeExtension ColorThemeExtension::lerp(const ColorThemeExtension& o, double t) const {
  return {lerp_argb(windowBorder, o.windowBorder, t),       lerp_argb(comboBorder, o.comboBorder, t),
          lerp_argb(toolbarBorder, o.toolbarBorder, t),     lerp_argb(highlight, o.highlight, t),
          lerp_argb(dragHandle, o.dragHandle, t),           lerp_argb(shadow, o.shadow, t),
          lerp_argb(errorBannerBackground, o.errorBannerBackground, t),
          lerp_argb(currentUserMark, o.currentUserMark, t), lerp_argb(toastBackground, o.toastBackground, t),
          lerp_argb(toastText, o.toastText, t),             lerp_argb(divider, o.divider, t)};
}

TabbarTheme TabbarTheme::light() {
  return {0xFF0071FF, 0xFFA2CBF1, 0xFF000000, 0xFF707070, 0xFF1A1A1A,
          0xFF606060, 0xFFEEEEEE, 0x8AFFFFFF, 0xFFFFFFFF, 0x8AFFFFFF};
}

TabbarTheme TabbarTheme::dark() {
  return {0xFF0071FF, 0xFF1E4162, 0xFFFFFFFF, 0xFFC0C0C0, 0xFFC0C0C0,
          0xFFFFFFFF, 0xFF404040, 0x42000000, 0xFF000000, 0x42000000};
}

TabbarTheme TabbarTheme::lerp(const TabbarTheme& o, double t) const {
  return {lerp_argb(selectedTabIconColor, o.selectedTabIconColor, t),
          lerp_argb(unSelectedTabIconColor, o.unSelectedTabIconColor, t),
          lerp_argb(selectedTextColor, o.selectedTextColor, t),
          lerp_argb(unSelectedTextColor, o.unSelectedTextColor, t),
          lerp_argb(selectedIconColor, o.selectedIconColor, t),
          lerp_argb(unSelectedIconColor, o.unSelectedIconColor, t),
          lerp_argb(dividerColor, o.dividerColor, t),
          lerp_argb(hoverColor, o.hoverColor, t),
          lerp_argb(closeHoverColor, o.closeHoverColor, t),
          lerp_argb(selectedTabBackgroundColor, o.selectedTabBackgroundColor, t)};
}

std::string toShortString(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::light: return "light";
    case ThemeMode::dark: return "dark";
    case ThemeMode::system: return "system";
  }
  return "system";
}

const ThemeData& MyTheme::lightTheme() {
  static const ThemeData theme = make_light();
  return theme;
}

const ThemeData& MyTheme::darkTheme() {
  static const ThemeData theme = make_dark();
  return theme;
}

std::optional<Argb> MyTheme::disabledTextColor(const ThemeData& theme, bool enabled) {
  if (enabled || !theme.textTheme.titleLarge.color) return std::nullopt;
  return with_opacity(*theme.textTheme.titleLarge.color, 60);
}

MyTheme::MyTheme(Dependencies deps) : deps_(std::move(deps)), engine_mode_(currentThemeMode()) {}

ThemeMode MyTheme::getThemeModePreference() const {
  const std::string choice = deps_.local_theme_option ? deps_.local_theme_option() : std::string();
  if (choice == "light") return ThemeMode::light;
  if (choice == "dark") return ThemeMode::dark;
  return ThemeMode::system;
}

ThemeMode MyTheme::resolved(ThemeMode mode) const {
  if (mode != ThemeMode::system) return mode;
  const bool light = !deps_.system || deps_.system->brightness() == Brightness::light;
  return light ? ThemeMode::light : ThemeMode::dark;
}

ThemeMode MyTheme::currentThemeMode() const { return resolved(getThemeModePreference()); }

const ThemeData& MyTheme::activeTheme() const {
  return resolved(engine_mode_.get()) == ThemeMode::dark ? darkTheme() : lightTheme();
}

runtime::Task<bool> MyTheme::changeDarkMode(ThemeMode mode) {
  engine_mode_.set(mode);
  if (!deps_.is_main_window || !deps_.is_main_window()) co_return true;
  // Only the main window stores the choice and tells the core, which passes it to the other windows.
  const std::string stored = mode == ThemeMode::system ? deps_.default_option_theme() : toShortString(mode);
  if (!co_await deps_.store_local_theme(stored)) co_return false;
  if (!co_await deps_.tell_core_theme(toShortString(mode))) co_return false;
  co_return co_await updateSystemWindowTheme();
}

runtime::Task<bool> MyTheme::updateSystemWindowTheme() {
  const ThemeMode preference = getThemeModePreference();
  if (preference == ThemeMode::system) co_return true;  // the frame follows the operating system
  const SystemWindowTheme frame = preference == ThemeMode::light ? SystemWindowTheme::light : SystemWindowTheme::dark;
  co_return co_await deps_.change_system_window_theme(frame);
}

}  // namespace velmora::ui::common
