#pragma once
// The two upstream themes (light and dark), the dialog paddings, and the window's theme choice: reading the
// user's preference, following the system, applying a new choice and telling the core, the other windows and the
// window frame.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::common {

enum class ThemeMode { light, dark, system };
enum class SystemWindowTheme { light, dark };

// "light", "dark" or "system".
std::string toShortString(ThemeMode mode);

struct Padding {
  double left, top, right, bottom;
  friend bool operator==(const Padding&, const Padding&) = default;
};

// The operating system's brightness, read when asked.
class SystemBrightness {
 public:
  virtual ~SystemBrightness() = default;
  virtual Brightness brightness() const = 0;
};

class MyTheme {
 public:
  // The two themes; the same values every time (built once).
  static const ThemeData& lightTheme();
  static const ThemeData& darkTheme();

  static Padding dialogTitlePadding() { return {24, 24, 24, 0}; }
  static Padding dialogContentPadding(bool withActions) { return {24, 24, 24, withActions ? 20.0 : 24.0}; }
  static Padding dialogActionsPadding() { return {24, 0, 24, 20}; }
  static constexpr Padding dialogButtonPadding{24, 0, 0, 0};

  // The extensions of a theme (always present in both upstream themes).
  static const ColorThemeExtension& color(const ThemeData& theme) { return *theme.colorExtension; }
  static const TabbarTheme& tabbar(const ThemeData& theme) { return *theme.tabbarExtension; }

  // None when enabled (the default colour applies), else the large title colour at 60 % (none without one).
  static std::optional<Argb> disabledTextColor(const ThemeData& theme, bool enabled);

  // What the window's theme choice needs from around it.
  struct Dependencies {
    std::function<std::string()> local_theme_option;                    // the local option "theme"
    std::function<std::string()> default_option_theme;                  // defaultOptionTheme
    // Writes the local option "theme"; false on failure.
    std::function<runtime::Task<bool>(std::string)> store_local_theme;
    std::function<runtime::Task<bool>(std::string)> tell_core_theme;    // ParlaneImpl.mainChangeTheme(dark: ...)
    // The host's "setWindowTheme".
    std::function<runtime::Task<bool>(SystemWindowTheme)> change_system_window_theme;
    std::function<bool()> is_main_window;                               // the window role is main
    std::shared_ptr<SystemBrightness> system;
  };

  explicit MyTheme(Dependencies deps);

  // light for "light", dark for "dark", otherwise system.
  ThemeMode getThemeModePreference() const;
  // The preference, with system resolved by the operating system's brightness.
  ThemeMode currentThemeMode() const;
  // Applies a new choice (see the header comment); completes once the writes and calls of the main window ended.
  // False when one of them failed (the steps after it are not made; the window has switched already).
  runtime::Task<bool> changeDarkMode(ThemeMode mode);
  // Tells the host the frame appearance unless the preference follows the system; false when the host failed.
  runtime::Task<bool> updateSystemWindowTheme();

  // The window's engine theme mode (what its views draw with); views listen to it.
  runtime::Observable<ThemeMode>& engineThemeMode() { return engine_mode_; }
  // The theme the window draws with now.
  const ThemeData& activeTheme() const;

 private:
  // light and dark as they are; system by the operating system's brightness (light without a reading).
  ThemeMode resolved(ThemeMode mode) const;

  Dependencies deps_;
  runtime::Observable<ThemeMode> engine_mode_;
};

}  // namespace velmora::ui::common
