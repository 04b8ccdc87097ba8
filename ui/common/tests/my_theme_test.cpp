#include <gtest/gtest.h>

#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::common {
namespace {

// The value is public and may be changed after MyTheme holds the object, so a test can switch the
// system's brightness midway.
class FixedBrightness final : public SystemBrightness {
 public:
  Brightness brightness() const override { return value; }
  Brightness value = Brightness::light;
};

// Finishes without waiting on anything, so the tests can read results straight after a call and
// need no scheduler.
runtime::Task<bool> answer(bool ok) { co_return ok; }

// The window's theme choice with its surroundings recorded.
struct ThemeChoice {
  // The callbacks capture this, so a ThemeChoice has to stay at its address for as long as its
  // theme lives. The window kind and the client kind are captured by value and stay fixed.
  explicit ThemeChoice(bool main_window, bool custom_client = false) {
    MyTheme::Dependencies deps;
    deps.local_theme_option = [this] { return stored; };
    deps.default_option_theme = [custom_client] { return std::string(custom_client ? "system" : ""); };
    deps.store_local_theme = [this](std::string value) {
      // Logged and kept even when store_ok is false; the flag changes the reported answer alone.
      // That lets a test see a failed attempt in the log.
      log.push_back("store " + value);
      stored = value;
      return answer(store_ok);
    };
    deps.tell_core_theme = [this](std::string value) {
      log.push_back("core " + value);
      return answer(true);
    };
    deps.change_system_window_theme = [this](SystemWindowTheme frame) {
      // Anything but dark is logged as "host light".
      log.push_back(frame == SystemWindowTheme::dark ? "host dark" : "host light");
      return answer(true);
    };
    deps.is_main_window = [main_window] { return main_window; };
    deps.system = system;
    theme = std::make_unique<MyTheme>(std::move(deps));
  }
  std::string stored;
  bool store_ok = true;
  std::vector<std::string> log;
  std::shared_ptr<FixedBrightness> system = std::make_shared<FixedBrightness>();
  // Declared last and so destroyed first, while the log and the stored option that its callbacks
  // use still exist.
  std::unique_ptr<MyTheme> theme;
};

// The preference is what was chosen, and the current mode is what it comes to after asking the
// system. They differ just where the preference is system. Matching is exact: "Dark" is no known
// value, so it reads as system and, with a light system, ends as light.
TEST(MyTheme, PreferenceAndCurrentModeFollowTheLocalOptionAndTheSystem) {
  ThemeChoice choice(true);
  const std::tuple<std::string, Brightness, ThemeMode, ThemeMode> cases[] = {
      {"", Brightness::dark, ThemeMode::system, ThemeMode::dark},
      {"", Brightness::light, ThemeMode::system, ThemeMode::light},
      {"light", Brightness::dark, ThemeMode::light, ThemeMode::light},
      {"dark", Brightness::light, ThemeMode::dark, ThemeMode::dark},
      {"system", Brightness::dark, ThemeMode::system, ThemeMode::dark},
      {"Dark", Brightness::light, ThemeMode::system, ThemeMode::light},
  };
  for (const auto& [stored, system, preference, current] : cases) {
    choice.stored = stored;
    choice.system->value = system;
    EXPECT_EQ(choice.theme->getThemeModePreference(), preference) << stored;
    EXPECT_EQ(choice.theme->currentThemeMode(), current) << stored;
  }
}

TEST(MyTheme, FollowingTheSystemSendsTheHostNothing) {
  ThemeChoice choice(true);
  choice.system->value = Brightness::dark;
  runtime::Task<bool> update = choice.theme->updateSystemWindowTheme();
  ASSERT_TRUE(update.is_ready());
  // Having nothing to send counts as success, not as failure.
  EXPECT_TRUE(update.result());
  EXPECT_TRUE(choice.log.empty());
  choice.stored = "dark";
  // The task is kept in a variable so that it lives until the log has been compared.
  runtime::Task<bool> again = choice.theme->updateSystemWindowTheme();
  EXPECT_EQ(choice.log, (std::vector<std::string>{"host dark"}));
}

// A main window works in the order store, core, host. A sub-window changes its own engine mode and
// sends nothing, so a change made there leaves no stored choice behind.
TEST(MyTheme, TheMainWindowStoresTellsTheCoreAndTheHostSubWindowsOnlySwitch) {
  ThemeChoice main_window(true);
  runtime::Task<bool> dark = main_window.theme->changeDarkMode(ThemeMode::dark);
  EXPECT_TRUE(dark.result());
  EXPECT_EQ(main_window.log, (std::vector<std::string>{"store dark", "core dark", "host dark"}));
  EXPECT_EQ(main_window.theme->engineThemeMode().get(), ThemeMode::dark);
  EXPECT_EQ(main_window.theme->activeTheme().brightness, Brightness::dark);

  main_window.log.clear();
  runtime::Task<bool> system = main_window.theme->changeDarkMode(ThemeMode::system);
  // An ordinary build stores the empty text; the frame then follows the system.
  EXPECT_EQ(main_window.log, (std::vector<std::string>{"store ", "core system"}));

  ThemeChoice custom(true, /*custom_client=*/true);
  runtime::Task<bool> custom_system = custom.theme->changeDarkMode(ThemeMode::system);
  // A custom client stores the word itself, taken from its default option, where an ordinary build
  // stores the empty text.
  EXPECT_EQ(custom.log.front(), "store system");

  ThemeChoice sub_window(false);
  runtime::Task<bool> sub = sub_window.theme->changeDarkMode(ThemeMode::light);
  EXPECT_TRUE(sub_window.log.empty());
  EXPECT_EQ(sub_window.theme->engineThemeMode().get(), ThemeMode::light);

  ThemeChoice failing(true);
  failing.store_ok = false;
  runtime::Task<bool> failed = failing.theme->changeDarkMode(ThemeMode::dark);
  EXPECT_FALSE(failed.result());
  // A failed store ends the chain, so neither the core nor the host hears of a theme that was not
  // kept.
  EXPECT_EQ(failing.log, (std::vector<std::string>{"store dark"}));
  EXPECT_EQ(failing.theme->engineThemeMode().get(), ThemeMode::dark);  // the window switched already
}

TEST(MyTheme, ThemesCarryTheirExtensionsAndTheSpecifiedValues) {
  const ThemeData& light = MyTheme::lightTheme();
  const ThemeData& dark = MyTheme::darkTheme();
  EXPECT_EQ(&light, &MyTheme::lightTheme());  // built once
  EXPECT_EQ(MyTheme::color(light), ColorThemeExtension::light());
  EXPECT_EQ(MyTheme::tabbar(dark), TabbarTheme::dark());
  EXPECT_EQ(MyTheme::color(light).toastBackground, 0x99000000u);
  EXPECT_EQ(MyTheme::color(dark).toastText, 0xFF000000u);
  EXPECT_EQ(light.colorScheme.primary, 0xFF2196F3u);
  EXPECT_EQ(dark.colorScheme.error, 0xFFCF6679u);
  EXPECT_EQ(dark.scaffoldBackgroundColor, 0xFF18191Eu);
  EXPECT_FALSE(dark.hintColor.has_value());
  EXPECT_EQ(light.textTheme.titleLarge.size, 19);
  EXPECT_EQ(dark.textTheme.labelLarge.weight, 700);
  EXPECT_EQ(light.tooltip_wait_ms, 1500);
  EXPECT_EQ(dark.scrollbar.thumb.pressed, 0xFFF5F5F5u);
  // The argument changes the bottom padding alone, 20 against 24.
  EXPECT_EQ(MyTheme::dialogContentPadding(true), (Padding{24, 24, 24, 20}));
  EXPECT_EQ(MyTheme::dialogContentPadding(false), (Padding{24, 24, 24, 24}));
  EXPECT_EQ(toShortString(ThemeMode::system), "system");

  // Interpolation runs field by field.
  const ColorThemeExtension half = ColorThemeExtension::light().lerp(ColorThemeExtension::dark(), 1.0);
  // At 1.0 the result has to equal the end theme in each compared field, and at 0.0 the start
  // theme. A field left out of lerp would show up in one of these two.
  EXPECT_EQ(half, ColorThemeExtension::dark());
  EXPECT_EQ(TabbarTheme::light().lerp(TabbarTheme::dark(), 0.0), TabbarTheme::light());
  // The upstream themes are not the product look; its marker, between two themes, stays itself.
  EXPECT_FALSE(carries_product_look(light));
  EXPECT_FALSE(carries_product_look(dark));
  EXPECT_EQ(VelmoraIconTheme{}.lerp(VelmoraIconTheme{}, 0.5), VelmoraIconTheme{});

  // Disabled text: none when enabled; the large title colour at 60 % in light; none in dark (no colour).
  EXPECT_FALSE(MyTheme::disabledTextColor(light, true).has_value());
  // 0x99 is 153, and 153 of 255 is the 60 % of opacity; the colour below it stays black.
  EXPECT_EQ(MyTheme::disabledTextColor(light, false), std::optional<Argb>(0x99000000u));
  EXPECT_FALSE(MyTheme::disabledTextColor(dark, false).has_value());
}

}  // namespace
}  // namespace velmora::ui::common
