// The settings page against the stand-in core: the offered tabs and the tab list, the registry entries and
// switch2page, a Boolean option row's write and re-read (reversed, faked, refused), the guard's veil during an
// incoming video session, and the Security tab's forced permissions.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QComboBox>
#include <QMenu>
#include <map>
#include <QLabel>
#include <QRadioButton>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTest>
#include <memory>

#include "velmora/testing/oracle.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"
#include "dialog_test_support.hpp"
#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/options.hpp"
#include "velmora/ui/common/colors.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/views/qt_theme.hpp"
#include "velmora/ui/common/views/small_views.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/desktop/pages/desktop_setting_page.hpp"
#include "velmora/ui/desktop/pages/edge_thickness_control.hpp"
#include "velmora/ui/desktop/pages/desktop_tab_page.hpp"
#include "velmora/ui/common/setting_widgets/trackpad_speed_widget.hpp"
#include "velmora/ui/desktop/pages/velmora_display_sleep_toggle.hpp"
#include "velmora/ui/desktop/pages/velmora_settings_hub.hpp"
#include "velmora/ui/desktop/widgets/preference_kit.hpp"
#include "velmora/ui/desktop/widgets/preference_sections.hpp"

namespace velmora::ui::desktop::pages {
namespace {

using nlohmann::json;
using K = SettingsTabKey;

class SettingPageTest : public testing_qt::WithQtApp, public bridge::testing::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    helpers = std::make_unique<common::CommonHelpers>([this] { return impl.get(); }, nullptr, nullptr,
                                                      [this](const std::string& line) { logs.push_back(line); });
    registry.put(std::make_shared<SettingsTabOpener>(
        SettingsTabOpener{[this](const std::string& initial) { opened.push_back(initial); }}));
  }
  void TearDown() override {
    page.reset();
    helpers.reset();
    CoreFixture::TearDown();
  }
  DesktopSettingPage::Deps deps() {
    DesktopSettingPage::Deps d;
    d.core = [this] { return impl.get(); };
    d.common = helpers.get();
    d.registry = &registry;
    d.scheduler = &scheduler;
    d.log = [this](const std::string& line) { logs.push_back(line); };
    d.video_count = &videos;
    return d;
  }
  void open(K initial = K::general, bool embedded = false) {
    page = std::make_unique<DesktopSettingPage>(deps(), initial, embedded);
    page->resize(900, 700);
    page->show();
    settle();
    testing_qt::spin_turns();
  }
  QStackedWidget* stack() const { return page->findChild<QStackedWidget*>(QStringLiteral("settingsPages")); }
  // The row of an option in the shown content (rows of an earlier build wait for deletion, hidden).
  OptionCheckBox* row(const std::string& key) const {
    for (auto* r : page->findChildren<OptionCheckBox*>(QString::fromStdString("option_" + key))) {
      if (r->isVisibleTo(r->window()) || r->parentWidget()->isVisibleTo(page.get())) return r;
    }
    return nullptr;
  }
  void tap(QWidget* widget) {
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, QPoint(widget->width() - 4, widget->height() / 2));
    settle();
    testing_qt::spin_turns();
    settle();
  }
  void set_option(const std::string& key, const std::string& value) {
    auto task = impl->mainSetOption(key, value);
    EXPECT_TRUE(await(task)) << key;
  }
  void set_option_default(const std::string& key, const std::string& value) {
    auto task = impl->mainSetUserDefaultOption(key, value);
    EXPECT_TRUE(await(task)) << key;
  }
  std::string stored(const std::string& key) { return impl->mainGetOptionSync(key).value_or("?"); }

  runtime::ObjectRegistry registry;
  std::unique_ptr<common::CommonHelpers> helpers;
  runtime::Observable<int64_t> videos{0};
  std::vector<std::string> logs;
  std::vector<std::string> opened;
  std::unique_ptr<DesktopSettingPage> page;
};

TEST_F(SettingPageTest, TheTabListShowsTheOfferedTabsAndATapShowsItsPage) {
  backdoor->parlane_test_set_buildin_option("hide-general-settings", "Y");
  backdoor->script("is_incoming_only", json{{"result", true}});
  open(K::general);
  const std::vector<K> expected{K::safety, K::network, K::account, K::about};
  EXPECT_EQ(page->keys(), expected);
  EXPECT_EQ(page->selected(), K::safety) << "a hidden initial tab opens the first offered";
  EXPECT_EQ(stack()->count(), 4);
  EXPECT_EQ(stack()->currentIndex(), 0);
  auto* about = page->findChild<QLabel*>(QStringLiteral("settingsTab_about"));
  ASSERT_NE(about, nullptr);
  tap(about);
  EXPECT_EQ(page->selected(), K::about);
  EXPECT_EQ(stack()->currentIndex(), 3);
  EXPECT_TRUE(about->property("selected").toBool());
  EXPECT_FALSE(page->findChild<QLabel*>(QStringLiteral("settingsTab_safety"))->property("selected").toBool());
  EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("settingsTab_display")), nullptr);
}

// The tab list's labels against their background, measured on the drawn pixels: the selected label (the accent,
// as far as it stays readable) and the others at 4.5:1 at least, in the light and the dark theme, also after a
// live switch from one to the other.
TEST_F(SettingPageTest, TheTabLabelsReadAtFourAndAHalfToOneInBothThemes) {
  open(K::safety);
  // The strongest contrast between the label's background (its far corner) and any of its pixels: its text. Taken
  // from the window's picture, where the label stands on what is drawn behind it.
  auto text_contrast = [this](QWidget* label) {
    const QImage picture = page->grab(QRect(label->mapTo(page.get(), QPoint(0, 0)), label->size())).toImage();
    const common::Argb background = picture.pixelColor(picture.width() - 1, 1).rgba();
    double best = 1;
    for (int y = 0; y < picture.height(); ++y) {
      for (int x = 6; x < picture.width(); ++x) {
        best = std::max(best, common::contrast_ratio(picture.pixelColor(x, y).rgba(), background));
      }
    }
    return best;
  };
  for (bool dark : {true, false}) {
    common::views::apply_theme(*page, dark ? common::MyTheme::darkTheme() : common::MyTheme::lightTheme());
    settle();
    QWidget* selected = page->findChild<QLabel*>(QStringLiteral("settingsTab_safety"));
    QWidget* other = page->findChild<QLabel*>(QStringLiteral("settingsTab_network"));
    ASSERT_NE(selected, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(selected->property("selected").toBool());
    const double chosen = text_contrast(selected);
    const double plain = text_contrast(other);
    EXPECT_GE(chosen, 4.5) << (dark ? "dark" : "light");
    EXPECT_GE(plain, 4.5) << (dark ? "dark" : "light");
    RecordProperty(dark ? "dark_selected_tab_contrast" : "light_selected_tab_contrast", std::to_string(chosen));
  }
}

TEST_F(SettingPageTest, SwitchToPageOpensTheTabOrJumpsInTheOpenOneAndIgnoresHiddenTabs) {
  backdoor->parlane_test_set_buildin_option("hide-network-settings", "Y");
  // No page yet: the tab page is asked to open one on the tab.
  DesktopSettingPage::switch2page(registry, impl.get(), K::safety);
  EXPECT_EQ(opened, std::vector<std::string>{"safety"});
  EXPECT_FALSE(registry.is_registered<SettingPageController>(kSettingPageControllerTag));
  open(K::general);
  ASSERT_TRUE(registry.is_registered<SettingPageController>(kSettingPageControllerTag));
  ASSERT_TRUE(registry.is_registered<runtime::Observable<K>>(kSettingPageTabKeyTag));
  DesktopSettingPage::switch2page(registry, impl.get(), K::display);
  EXPECT_EQ(opened.size(), 2u) << "the open tab is brought to the front";
  EXPECT_EQ(page->selected(), K::display);
  EXPECT_EQ(stack()->currentIndex(), 2);
  DesktopSettingPage::switch2page(registry, impl.get(), K::network);
  EXPECT_EQ(opened.size(), 2u) << "a hidden tab does nothing";
  EXPECT_EQ(page->selected(), K::display);
  // An embedded page registers nothing and leaves the standard page's entries alone.
  {
    DesktopSettingPage embedded(deps(), K::about, /*embedded=*/true);
    EXPECT_EQ(registry.find<SettingPageController>(kSettingPageControllerTag)->page(), 2u);
  }
  EXPECT_TRUE(registry.is_registered<SettingPageController>(kSettingPageControllerTag));
  page.reset();
  EXPECT_FALSE(registry.is_registered<SettingPageController>(kSettingPageControllerTag));
  EXPECT_FALSE(registry.is_registered<runtime::Observable<K>>(kSettingPageTabKeyTag));
}

TEST_F(SettingPageTest, AnOptionRowShowsWhatTheCoreStoredAfterEachWrite) {
  backdoor->parlane_test_set_app_name("Parlane");  // the standard General tab (the product's has no Other card)
  open(K::general);
  OptionCheckBox* abr = row("enable-abr");
  ASSERT_NE(abr, nullptr);
  EXPECT_TRUE(abr->box()->isChecked()) << "an unset enable- key reads as on";
  tap(abr);
  EXPECT_EQ(stored("enable-abr"), "N");
  EXPECT_FALSE(abr->box()->isChecked());
  // A refused write: the row keeps what it read.
  backdoor->script("main_set_option", json{{"error", {{"code", "IO"}, {"message", "read-only"}}}, {"times", 1}});
  tap(abr->box());
  EXPECT_EQ(stored("enable-abr"), "N");
  EXPECT_FALSE(abr->box()->isChecked());
  tap(abr->box());
  EXPECT_EQ(stored("enable-abr"), "");
  EXPECT_TRUE(abr->box()->isChecked());
}

TEST_F(SettingPageTest, AReversedRowWritesTheNegationAndAFakedOrFixedRowCannotBeChanged) {
  backdoor->parlane_test_fix_option("keep-awake-during-incoming-sessions", "N");
  set_option("access-mode", "view");
  open(K::safety);
  OptionCheckBox* deny = row("enable-lan-discovery");
  ASSERT_NE(deny, nullptr);
  EXPECT_FALSE(deny->box()->isChecked()) << "discovery on by default: deny shows off";
  tap(deny);
  EXPECT_EQ(stored("enable-lan-discovery"), "N");
  EXPECT_TRUE(row("enable-lan-discovery")->box()->isChecked());
  // Screen share forces every permission row off and disabled, whatever is stored.
  OptionCheckBox* keyboard = row("enable-keyboard");
  ASSERT_NE(keyboard, nullptr);
  EXPECT_FALSE(keyboard->box()->isChecked());
  EXPECT_FALSE(keyboard->changeable());
  tap(keyboard);
  EXPECT_EQ(stored("enable-keyboard"), "");
  OptionCheckBox* awake = row("keep-awake-during-incoming-sessions");
  ASSERT_NE(awake, nullptr);
  EXPECT_FALSE(awake->box()->isChecked());
  EXPECT_FALSE(awake->changeable()) << "a fixed option";
}

TEST_F(SettingPageTest, TheGuardVeilsTheContentOnlyDuringAnIncomingVideoSession) {
  open(K::general);
  EXPECT_TRUE(page->guardFlag()) << "custom access without remote changes allowed";
  QWidget* veil = page->findChild<QWidget*>(QStringLiteral("settingsVeil"));
  ASSERT_NE(veil, nullptr);
  EXPECT_FALSE(veil->isVisibleTo(page.get()));
  videos.set(1);
  EXPECT_TRUE(veil->isVisibleTo(page.get()));
  EXPECT_TRUE(page->veiled());
  // Remote changes allowed: at the next refresh, one second later, the veil goes although the session goes on.
  set_option("allow-remote-config-modification", "Y");
  scheduler.advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(page->veiled());
  scheduler.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(page->guardFlag());
  EXPECT_FALSE(veil->isVisibleTo(page.get()));
  // A page that is gone is not refreshed: its timer goes with it.
  page.reset();
  EXPECT_EQ(scheduler.timer_count(), 0u);
}

TEST_F(SettingPageTest, TheWaylandCardShowsWhileATokenIsKeptAndTheCountdownEndsWithItsButton) {
  auto seeded = impl->mainSetLocalOption("wayland-restore-token", "tok-42");
  ASSERT_TRUE(await(seeded));
  open(K::general);
  ASSERT_NE(page->findChild<QWidget*>(QStringLiteral("waylandCard")), nullptr);
  auto cleared = impl->mainSetLocalOption("wayland-restore-token", "");
  ASSERT_TRUE(await(cleared));
  open(K::general);
  EXPECT_EQ(page->findChild<QWidget*>(QStringLiteral("waylandCard")), nullptr) << "no token, no card";
  page.reset();  // its guard's timer aside, the scheduler's timers are the button's

  SettingContext context;
  context.scheduler = &scheduler;
  int pressed = 0;
  std::vector<QString> labels;
  auto button = std::make_unique<CountDownButton>(context, "Test", [&] { ++pressed; }, 5);
  button->click();
  EXPECT_EQ(pressed, 1);
  for (int second = 0; second <= 6; ++second) {
    labels.push_back(button->text() + (button->isEnabled() ? QStringLiteral(" (idle)") : QString()));
    if (!button->isEnabled()) button->click();  // a press while counting does nothing
    scheduler.advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(pressed, 1);
  const std::vector<QString> expected{QStringLiteral("5 s"), QStringLiteral("4 s"), QStringLiteral("3 s"),
                                      QStringLiteral("2 s"), QStringLiteral("1 s"), QStringLiteral("0 s"),
                                      QStringLiteral("Test (idle)")};
  EXPECT_EQ(labels, expected);
  EXPECT_EQ(scheduler.timer_count(), 0u) << "the timer runs only while counting";
  button->click();
  EXPECT_GT(scheduler.timer_count(), 0u);
  button.reset();
  EXPECT_EQ(scheduler.timer_count(), 0u) << "the countdown ends with its button";
}

// The custom quality sliders start from the stored session defaults ("55.0" style texts) and store a settled value
// once, a second after the last move, as tomllib then reads it from the defaults file.
TEST_F(SettingPageTest, ASettledQualitySliderIsStoredOnceAfterThePause) {
  for (const auto& [key, value] : {std::pair<const char*, const char*>{"image_quality", "custom"},
                                   {"custom_image_quality", "55.0"}, {"custom-fps", "60.0"}}) {
    auto set = impl->mainSetUserDefaultOption(key, value);
    ASSERT_TRUE(await(set)) << key;
  }
  open(K::display);
  page->select(K::display);
  auto* quality = page->findChild<QSlider*>(QStringLiteral("qualitySlider"));
  auto* fps = page->findChild<QSlider*>(QStringLiteral("fpsSlider"));
  ASSERT_NE(quality, nullptr);
  ASSERT_NE(fps, nullptr);
  EXPECT_EQ(quality->value(), 55);
  EXPECT_EQ(fps->value(), 60);
  backdoor->parlane_test_clear_call_log();
  quality->setValue(65);
  scheduler.advance(std::chrono::milliseconds(500));
  quality->setValue(70);
  scheduler.advance(std::chrono::milliseconds(999));
  settle();
  EXPECT_TRUE(backdoor->calls_of("main_set_user_default_option").empty()) << "nothing before the pause ends";
  scheduler.advance(std::chrono::milliseconds(1));
  settle();
  const json writes = backdoor->calls_of("main_set_user_default_option");
  ASSERT_EQ(writes.size(), 1u) << writes.dump();
  const testing::OracleResult file = testing::run_python(
      "import json, pathlib, sys, tomllib\n"
      "paths = [p for p in pathlib.Path(sys.argv[1]).rglob('*_default.toml')]\n"
      "print(json.dumps(tomllib.load(open(paths[0], 'rb')).get('options', {}) if paths else {}))",
      {home.path().string()});
  ASSERT_EQ(file.exit_code, 0) << file.err;
  const json options = json::parse(file.out);
  EXPECT_EQ(options.value("custom_image_quality", ""), "70.0");
  EXPECT_EQ(options.value("custom-fps", ""), "60.0");
}

// The edge thickness shows only while edge scrolling is the stored style, starts from the stored number (100 when
// it is none in range), stores the settled whole number once after the pause as tomllib reads it, and goes at once
// when another style is chosen.
TEST_F(SettingPageTest, TheEdgeThicknessFollowsTheScrollStyleAndStoresTheSettledWholeNumber) {
  const struct {
    const char* stored;
    int shown;
  } reads[] = {{"", 100}, {"abc", 100}, {"42", 42}, {"55.6", 56}, {"19", 100}, {"151", 100}, {"150", 150},
               {"inf", 100}, {"20", 20}};
  for (const auto& r : reads) EXPECT_EQ(stored_edge_thickness(r.stored), r.shown) << r.stored;
  auto edge = [this]() -> EdgeThicknessControl* {
    for (auto* c : page->findChildren<EdgeThicknessControl*>(QStringLiteral("edgeThicknessControl"))) {
      if (c->isVisibleTo(page.get())) return c;
    }
    return nullptr;
  };
  set_option_default("scroll_style", "scrollbar");
  set_option_default("edge-scroll-edge-thickness", "70");
  open(K::display);
  page->select(K::display);
  EXPECT_EQ(edge(), nullptr) << "hidden unless edge scrolling is stored";
  tap(page->findChild<QWidget*>(QStringLiteral("scroll_style_scrolledge")));
  ASSERT_NE(edge(), nullptr);
  EXPECT_EQ(edge()->value(), 70);
  EXPECT_EQ(edge()->thumbText(), QStringLiteral("70px"));
  EXPECT_TRUE(edge()->isEnabled());
  EXPECT_EQ(edge()->minimum(), 20);
  EXPECT_EQ(edge()->maximum(), 150);
  backdoor->parlane_test_clear_call_log();
  edge()->setValue(90);
  scheduler.advance(std::chrono::milliseconds(500));
  edge()->setValue(123);
  scheduler.advance(std::chrono::milliseconds(999));
  settle();
  EXPECT_TRUE(backdoor->calls_of("main_set_user_default_option").empty()) << "nothing before the pause ends";
  scheduler.advance(std::chrono::milliseconds(1));
  settle();
  testing_qt::spin_turns();
  const json writes = backdoor->calls_of("main_set_user_default_option");
  ASSERT_EQ(writes.size(), 1u) << writes.dump();
  const testing::OracleResult file = testing::run_python(
      "import json, pathlib, sys, tomllib\n"
      "paths = [p for p in pathlib.Path(sys.argv[1]).rglob('*_default.toml')]\n"
      "print(json.dumps(tomllib.load(open(paths[0], 'rb')).get('options', {}) if paths else {}))",
      {home.path().string()});
  ASSERT_EQ(file.exit_code, 0) << file.err;
  EXPECT_EQ(json::parse(file.out).value("edge-scroll-edge-thickness", ""), "123");
  ASSERT_NE(edge(), nullptr);
  EXPECT_EQ(edge()->value(), 123) << "rebuilt from what was stored";
  tap(page->findChild<QWidget*>(QStringLiteral("scroll_style_scrollauto")));
  EXPECT_EQ(edge(), nullptr);
  // Fixed: shown but it cannot be moved.
  EdgeThicknessControl still(80, nullptr);
  EXPECT_FALSE(still.isEnabled());
  EXPECT_EQ(still.thumbText(), QStringLiteral("80px"));
}

// The Display tab's trackpad row starts from the stored default (100 when it is absent or no speed in range);
// Enter on an out-of-range text stores the limited speed once, a second later, as tomllib reads it.
TEST_F(SettingPageTest, TheTrackpadRowReadsTheStoredSpeedAndStoresTheSettledOne) {
  for (const auto& [stored, shown] : std::vector<std::pair<std::string, int>>{
           {"", 100}, {"250", 250}, {"abc", 100}, {"5", 100}, {"1000", 1000}}) {
    auto set = impl->mainSetUserDefaultOption("trackpad-speed", stored);
    ASSERT_TRUE(await(set)) << stored;
    open(K::display);
    page->select(K::display);
    auto* speed = page->findChild<common::setting_widgets::TrackpadSpeedWidget*>(QStringLiteral("trackpadSpeed"));
    ASSERT_NE(speed, nullptr);
    EXPECT_EQ(speed->value(), shown) << '"' << stored << '"';
    EXPECT_EQ(speed->field()->text(), QString::number(shown)) << '"' << stored << '"';
    page.reset();
  }
  open(K::display);
  page->select(K::display);
  auto* speed = page->findChild<common::setting_widgets::TrackpadSpeedWidget*>(QStringLiteral("trackpadSpeed"));
  ASSERT_NE(speed, nullptr);
  backdoor->parlane_test_clear_call_log();
  speed->field()->selectAll();
  QTest::keyClicks(speed->field(), QStringLiteral("5"));
  QTest::keyClick(speed->field(), Qt::Key_Return);
  EXPECT_EQ(speed->field()->text(), QStringLiteral("10"));
  scheduler.advance(std::chrono::milliseconds(999));
  settle();
  EXPECT_TRUE(backdoor->calls_of("main_set_user_default_option").empty()) << "nothing before the pause ends";
  scheduler.advance(std::chrono::milliseconds(1));
  settle();
  ASSERT_EQ(backdoor->calls_of("main_set_user_default_option").size(), 1u);
  const testing::OracleResult file = testing::run_python(
      "import json, pathlib, sys, tomllib\n"
      "paths = [p for p in pathlib.Path(sys.argv[1]).rglob('*_default.toml')]\n"
      "print(json.dumps(tomllib.load(open(paths[0], 'rb')).get('options', {}) if paths else {}))",
      {home.path().string()});
  ASSERT_EQ(file.exit_code, 0) << file.err;
  EXPECT_EQ(json::parse(file.out).value("trackpad-speed", ""), "10");

  // Closing the page inside the pause still stores the last speed.
  backdoor->parlane_test_clear_call_log();
  speed->slider()->setValue(640);
  page.reset();
  settle();
  const json writes = backdoor->calls_of("main_set_user_default_option");
  ASSERT_EQ(writes.size(), 1u) << writes.dump();
  EXPECT_NE(writes.dump().find("640"), std::string::npos) << writes.dump();
}

// The product's Display tab draws the trackpad row's track flowing; when the system asks for reduced motion (asked
// as the tab is built) it stands still. The standard tab's track never flows.
TEST_F(SettingPageTest, TheProductsTrackpadTrackFlowsUnlessTheSystemReducesMotion) {
  const struct {
    const char* app;
    bool reduce;
    bool flows;
  } cases[] = {{"Velmora", false, true}, {"Velmora", true, false}, {"Parlane", false, false}};
  for (const auto& c : cases) {
    backdoor->parlane_test_set_app_name(c.app);
    helpers = std::make_unique<common::CommonHelpers>([this] { return impl.get(); }, nullptr, nullptr, nullptr);
    DesktopSettingPage::Deps d = deps();
    int asked = 0;
    d.reduce_motion = [&asked, reduce = c.reduce] {
      ++asked;
      return reduce;
    };
    page = std::make_unique<DesktopSettingPage>(std::move(d), K::display);
    page->show();
    settle();
    testing_qt::spin_turns();
    auto* speed = page->findChild<common::setting_widgets::TrackpadSpeedWidget*>(QStringLiteral("trackpadSpeed"));
    ASSERT_NE(speed, nullptr) << c.app;
    EXPECT_EQ(speed->flowing(), c.flows) << c.app << " reduce " << c.reduce;
    EXPECT_GE(asked, 1) << c.app;
    page.reset();
  }
}

// The two-factor row asks its dialog and shows what the core reports: tapping it opens the set-up dialog, and the
// box stays off while nothing is configured (no write of its own).
TEST_F(SettingPageTest, TheTwoFactorRowOpensItsDialogAndKeepsShowingTheCoresState) {
  common::BackNavigation back;
  common::OverlayDialogManager dialogs(scheduler, back);
  common::testing::RecordingOverlay overlay;
  dialogs.keyState().setOverlay(&overlay);
  common::DialogEnvironment env;
  env.scheduler = &scheduler;
  env.core = [this] { return impl.get(); };
  DesktopSettingPage::Deps d = deps();
  d.env = &env;
  d.dialogs = &dialogs;
  page = std::make_unique<DesktopSettingPage>(std::move(d), K::safety);
  page->resize(900, 700);
  page->show();
  settle();
  testing_qt::spin_turns();
  OptionCheckBox* two_factor = row("2fa");
  ASSERT_NE(two_factor, nullptr);
  EXPECT_FALSE(two_factor->box()->isChecked());
  EXPECT_EQ(row("bot"), nullptr) << "the bot row needs two-factor";
  ASSERT_TRUE(two_factor->changeable()) << "a portable copy's tab is unlocked";
  env.log = [this](const std::string& line) { logs.push_back(line); };
  tap(two_factor);
  for (int round = 0; round < 5 && dialogs.top() == nullptr; ++round) settle();
  EXPECT_NE(dialogs.top(), nullptr) << "the set-up dialog opened; log: " << ::testing::PrintToString(logs);
  EXPECT_FALSE(two_factor->box()->isChecked());
  dialogs.dismissAll();
  settle();
  // "Change ID" waits for the service to be connected, even on an unlocked tab.
  for (bool ready : {false, true}) {
    DesktopSettingPage::Deps again = deps();
    again.env = &env;
    again.dialogs = &dialogs;
    again.service_ready = [ready] { return ready; };
    page = std::make_unique<DesktopSettingPage>(std::move(again), K::safety);
    auto* change_id = page->findChild<QPushButton*>(QStringLiteral("button_Change ID"));
    ASSERT_NE(change_id, nullptr);
    EXPECT_EQ(change_id->isEnabled(), ready);
  }
  page.reset();
}

// The permanent password as the verification method while none is stored: the set-password dialog first, and the
// method only once its callback says a non-empty password was stored; another method is stored at once.
TEST_F(SettingPageTest, ThePermanentPasswordMethodWaitsForAStoredPassword) {
  std::vector<std::function<void()>> asked;
  DesktopSettingPage::Deps d = deps();
  d.set_password_then = [&](std::function<void()> notEmpty) { asked.push_back(std::move(notEmpty)); };
  page = std::make_unique<DesktopSettingPage>(std::move(d), K::safety);
  page->resize(900, 700);
  page->show();
  settle();
  testing_qt::spin_turns();
  auto radio_of = [&](const std::string& label) -> QRadioButton* {
    for (QLabel* text : page->findChildren<QLabel*>()) {
      if (text->text().toStdString() == label && text->isVisibleTo(page.get())) {
        return text->parentWidget()->findChild<QRadioButton*>();
      }
    }
    return nullptr;
  };
  const std::string before = stored("verification-method");
  QRadioButton* permanent = radio_of("Use permanent password");
  ASSERT_NE(permanent, nullptr);
  permanent->click();
  for (int round = 0; round < 5 && asked.empty(); ++round) settle();
  ASSERT_EQ(asked.size(), 1u) << "the dialog is asked for";
  EXPECT_EQ(stored("verification-method"), before) << "nothing changes until a password is stored";
  asked[0]();
  for (int round = 0; round < 5 && stored("verification-method") != "use-permanent-password"; ++round) settle();
  EXPECT_EQ(stored("verification-method"), "use-permanent-password");
  testing_qt::spin_turns();
  QRadioButton* one_time = radio_of("Use one-time password");
  ASSERT_NE(one_time, nullptr);
  one_time->click();
  for (int round = 0; round < 5 && stored("verification-method") != "use-temporary-password"; ++round) settle();
  EXPECT_EQ(stored("verification-method"), "use-temporary-password");
  EXPECT_EQ(asked.size(), 1u);
  page.reset();
}

// Every text the page shows (labels, boxes, buttons, tooltips) on every tab is English, never a translation key or
// a placeholder.
TEST_F(SettingPageTest, NoTabShowsATranslationKey) {
  set_option("direct-server", "Y");
  set_option("allow-auto-disconnect", "Y");
  DesktopSettingPage::Deps d = deps();
  d.translate = [this](const std::string& key) { return helpers->translate(key).value_or(key); };
  d.user_info = [] { return json{{"name", "ada"}}.dump(); };
  page = std::make_unique<DesktopSettingPage>(std::move(d), K::general);
  page->resize(900, 700);
  page->show();
  settle();
  testing_qt::spin_turns();
  auto looks_like_key = [](const QString& text) {
    if (text.contains(QLatin1Char('{'))) return true;
    if (text.contains(QLatin1Char(' ')) || text.startsWith(QStringLiteral("http")) || text.contains(QLatin1Char('/'))) {
      return false;
    }
    return text.contains(QLatin1Char('-')) || text.contains(QLatin1Char('_'));
  };
  std::vector<std::string> keys;
  for (K key : page->keys()) {
    page->select(key);
    settle();
    testing_qt::spin_turns();
    for (QWidget* w : page->findChildren<QWidget*>()) {
      if (!w->isVisibleTo(page.get())) continue;
      QString text;
      // Licence identifiers ("AGPL-3.0") are shown as they stand.
      if (w->objectName() == QStringLiteral("licenseSubtitle")) continue;
      if (auto* label = qobject_cast<QLabel*>(w)) text = label->text();
      if (auto* button = qobject_cast<QAbstractButton*>(w)) text = button->text();
      for (const QString& shown : {text, w->toolTip()}) {
        if (!shown.isEmpty() && looks_like_key(shown)) {
          keys.push_back(std::string(settings_tab_name(key)) + ": " + shown.toStdString());
        }
      }
    }
  }
  EXPECT_EQ(keys, std::vector<std::string>{});
}

// After each tap, Python's tomllib reads the core's three files: the main options ("...2.toml"), the local ones
// ("..._local.toml") and the session defaults ("..._default.toml") hold exactly the texts of the Boolean
// convention, for a plain and a custom client.
TEST_F(SettingPageTest, TheFilesHoldWhatEachTapStoredForAPlainAndACustomClient) {
  const char* read_files = R"(
import json, pathlib, sys, tomllib
root = pathlib.Path(sys.argv[1])
out = {}
for path in sorted(root.rglob('*.toml')):
    name = path.name
    family = 'main' if name.endswith('2.toml') else 'local' if name.endswith('_local.toml') else \
             'default' if name.endswith('_default.toml') else None
    if family is None:
        continue
    with open(path, 'rb') as f:
        out[family] = tomllib.load(f).get('options', {})
print(json.dumps(out))
)";
  const struct {
    K tab;
    const char* key;
    const char* family;
    // The texts after the first and the second tap, plain client then custom client.
    const char* plain[2];
    const char* custom[2];
  } cases[] = {
      {K::general, "enable-abr", "main", {"N", ""}, {"N", "Y"}},
      {K::general, "allow-auto-record-incoming", "main", {"Y", ""}, {"Y", "N"}},
      {K::general, "allow-auto-record-outgoing", "local", {"Y", ""}, {"Y", "N"}},
      {K::general, "enable-udp-punch", "local", {"N", "Y"}, {"N", "Y"}},
      {K::general, "enable-confirm-closing-tabs", "local", {"N", ""}, {"N", "Y"}},
      {K::display, "view_only", "default", {"Y", ""}, {"Y", "N"}},
      {K::display, "enable-file-copy-paste", "default", {"Y", "N"}, {"Y", "N"}},
      {K::display, "allow-terminal-clipboard-write", "local", {"Y", "N"}, {"Y", "N"}},
  };
  for (bool custom : {false, true}) {
    backdoor->parlane_test_reset();
    backdoor->parlane_test_set_app_name("Parlane");  // the standard General tab, with recording and Other
    helpers = std::make_unique<common::CommonHelpers>([this] { return impl.get(); }, nullptr, nullptr,
                                                      [this](const std::string& line) { logs.push_back(line); });
    if (custom) backdoor->script("is_custom_client", json{{"result", true}});
    for (const auto& c : cases) {
      open(c.tab);
      page->select(c.tab);
      for (int step = 0; step < 2; ++step) {
        OptionCheckBox* r = row(c.key);
        ASSERT_NE(r, nullptr) << c.key;
        tap(r);
        const testing::OracleResult files = testing::run_python(read_files, {home.path().string()});
        ASSERT_EQ(files.exit_code, 0) << files.err;
        const json options = json::parse(files.out).value(c.family, json::object());
        const std::string expected = custom ? c.custom[step] : c.plain[step];
        EXPECT_EQ(options.value(c.key, std::string()), expected)
            << c.key << (custom ? " (custom client)" : " (plain client)") << " tap " << step + 1 << ": "
            << options.dump();
      }
    }
  }
}

TEST_F(SettingPageTest, TheAboutTabIsTheProductsOwnAboutPageInTheProductAndTheStandardCardElsewhere) {
  for (const char* name : {"Velmora", "Parlane"}) {
    SCOPED_TRACE(name);
    backdoor->parlane_test_set_app_name(name);
    // The helpers keep the first app name they read.
    helpers = std::make_unique<common::CommonHelpers>([this] { return impl.get(); }, nullptr, nullptr,
                                                      [this](const std::string& line) { logs.push_back(line); });
    open(K::about);
    ASSERT_TRUE(testing_qt::spin_until([&] {
      settle();
      return page->findChild<QWidget*>(QStringLiteral("velmoraAbout")) != nullptr ||
             page->findChild<QWidget*>(QStringLiteral("aboutCard")) != nullptr;
    }));
    const bool product = std::string(name) == "Velmora";
    EXPECT_EQ(page->findChild<QWidget*>(QStringLiteral("velmoraAbout")) != nullptr, product);
    EXPECT_EQ(page->findChild<QWidget*>(QStringLiteral("aboutCard")) != nullptr, !product);
    page.reset();
  }
}

// The product's preferences for one tab: Security, Display and About show their own page (About the product's
// about page with its licences), every other tab the General page; never a tab list, and always behind the guard.
TEST_F(SettingPageTest, TheProductsPreferencesShowOneTabsPageAndTheAboutTabIsTheProductsAboutPage) {
  backdoor->parlane_test_set_app_name("Velmora");
  const struct {
    K tab;
    const char* shown;
  } cases[] = {{K::general, "generalTab"}, {K::safety, "safetyTab"}, {K::network, "generalTab"},
               {K::display, "displayTab"}, {K::account, "generalTab"}, {K::about, "aboutTab"},
               {K::printer, "generalTab"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    std::unique_ptr<QWidget> preferences(make_velmora_preferences(deps(), c.tab, /*overview=*/false));
    preferences->resize(900, 700);
    preferences->show();
    settle();
    testing_qt::spin_turns();
    EXPECT_NE(preferences->findChild<QWidget*>(QString::fromLatin1(c.shown)), nullptr);
    int tabs = 0;
    for (const char* other : {"generalTab", "safetyTab", "networkTab", "displayTab", "accountTab", "aboutTab"}) {
      tabs += preferences->findChildren<QWidget*>(QString::fromLatin1(other)).size();
    }
    EXPECT_EQ(tabs, 1) << "one page alone";
    EXPECT_EQ(preferences->findChild<QLabel*>(QStringLiteral("settingsTab_about")), nullptr) << "no tab list";
    EXPECT_EQ(preferences->findChild<QWidget*>(QStringLiteral("velmoraAbout")) != nullptr, c.tab == K::about);
    EXPECT_NE(preferences->findChild<common::views::RemoteBlock*>(), nullptr) << "behind the guard";
  }
}

TEST_F(SettingPageTest, TheProductsGeneralTabHasTheConnectionGroupAndTheDisplaySleepRow) {
  backdoor->parlane_test_set_app_name("Velmora");
  int applied = 0;
  DesktopSettingPage::Deps d = deps();
  d.display_preference_changed = [&applied] { ++applied; };
  page = std::make_unique<DesktopSettingPage>(d, K::general, /*embedded=*/true, /*generalOnly=*/true);
  page->resize(900, 700);
  page->show();
  settle();
  testing_qt::spin_turns();
  EXPECT_NE(page->findChild<QWidget*>(QStringLiteral("velmoraCollection_connection")), nullptr);
  EXPECT_NE(page->findChild<QWidget*>(QStringLiteral("velmoraStartupCard")), nullptr);
  EXPECT_EQ(row("allow-auto-record-incoming"), nullptr) << "no recording in the product";
  EXPECT_EQ(row("enable-abr"), nullptr) << "no Other card in the product";
  auto* general = dynamic_cast<QAbstractScrollArea*>(page->findChild<QWidget*>(QStringLiteral("generalTab")));
  ASSERT_NE(general, nullptr);
  EXPECT_EQ(general->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff) << "the overview's tab does not scroll itself";
  auto* content = general->findChild<QWidget*>(QStringLiteral("tabContent"));
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(general->sizeHint().height(), content->sizeHint().height());
  auto* sleep = dynamic_cast<VelmoraDisplaySleepToggle*>(page->findChild<QWidget*>(QStringLiteral("velmoraDisplaySleepToggle")));
  ASSERT_NE(sleep, nullptr);
  EXPECT_FALSE(sleep->enabled());

  sleep->change(true);
  EXPECT_TRUE(sleep->saving());
  sleep->change(false);  // refused while saving
  ASSERT_TRUE(testing_qt::spin_until([&] {
    settle();
    return !sleep->saving();
  }));
  EXPECT_EQ(stored("allow-display-wakelock"), "Y");
  EXPECT_TRUE(sleep->enabled());
  EXPECT_FALSE(sleep->error().has_value());
  EXPECT_EQ(applied, 1);

  // A core that reports the other value: the toggle shows it with the notice, nothing is applied.
  backdoor->script("main_get_common", json{{"result", "true"}});
  sleep->change(false);
  ASSERT_TRUE(testing_qt::spin_until([&] {
    settle();
    return !sleep->saving();
  }));
  EXPECT_TRUE(sleep->enabled());
  EXPECT_EQ(sleep->error(), std::optional<std::string>("设置未保存，请重试"));
  EXPECT_EQ(applied, 1);
  // An answer that is neither: the old value stays.
  backdoor->script("main_get_common", json{{"result", "maybe"}});
  sleep->change(false);
  ASSERT_TRUE(testing_qt::spin_until([&] {
    settle();
    return !sleep->saving();
  }));
  EXPECT_TRUE(sleep->enabled());
  EXPECT_EQ(sleep->error(), std::optional<std::string>("设置未保存，请重试"));
}

// The product draws the General tab's standard controls with the kit: the theme as radios in a section card, the
// language as a select, the service and the hardware codec as action cards that store what a press asks.
TEST_F(SettingPageTest, TheProductsGeneralTabDrawsItsControlsWithTheKit) {
  backdoor->parlane_test_set_app_name("Velmora");
  backdoor->script("main_has_hwcodec", json{{"result", true}});
  std::vector<common::ThemeMode> chosen;
  DesktopSettingPage::Deps d = deps();
  d.theme_preference = [] { return common::ThemeMode::dark; };
  d.choose_theme = [&chosen](common::ThemeMode mode) { chosen.push_back(mode); };
  page = std::make_unique<DesktopSettingPage>(d, K::general, /*embedded=*/true, /*generalOnly=*/true);
  page->resize(900, 900);
  page->show();
  settle();
  testing_qt::spin_turns();
  auto shown = [&](const char* name) -> QWidget* {
    for (QWidget* w : page->findChildren<QWidget*>(QString::fromLatin1(name))) {
      if (w->isVisibleTo(page.get())) return w;
    }
    return nullptr;
  };
  // Theme: three kit radios in one section, the stored mode chosen; a press on the row asks for its mode.
  ASSERT_NE(shown("velmoraSection_theme"), nullptr);
  auto* dark = dynamic_cast<widgets::VelmoraPreferenceRadio*>(shown("themeRadio_dark"));
  auto* light = dynamic_cast<widgets::VelmoraPreferenceRadio*>(shown("themeRadio_light"));
  ASSERT_NE(dark, nullptr);
  ASSERT_NE(light, nullptr);
  EXPECT_TRUE(dark->radio()->isChecked());
  EXPECT_FALSE(light->radio()->isChecked());
  QTest::mouseClick(light, Qt::LeftButton, {}, QPoint(light->width() - 2, light->height() / 2));
  EXPECT_EQ(chosen, (std::vector<common::ThemeMode>{common::ThemeMode::light}));
  // Language: the select once the core listed the languages, "Default" first.
  ASSERT_TRUE(testing_qt::spin_until([&] {
    settle();
    return shown("languageSelect") != nullptr;
  }));
  auto* select = dynamic_cast<widgets::VelmoraPreferenceSelect*>(shown("languageSelect"));
  ASSERT_NE(select, nullptr);
  EXPECT_EQ(select->current(), "Default");
  EXPECT_EQ(page->findChild<QComboBox*>(QStringLiteral("languageBox")), nullptr) << "no standard combo box";

  // Service: on while running; a press stores "stop-service" and the rebuilt card shows it off.
  auto service = [&] { return dynamic_cast<widgets::VelmoraSettingActionCard*>(shown("velmoraServiceCard")); };
  ASSERT_NE(service(), nullptr);
  EXPECT_TRUE(service()->isChecked());
  EXPECT_EQ(service()->statusLabel()->text(), QStringLiteral("已开启"));
  service()->click();
  ASSERT_TRUE(testing_qt::spin_until([&] {
    settle();
    return service() != nullptr && !service()->isChecked();
  }));
  EXPECT_EQ(stored("stop-service"), "Y");
  EXPECT_EQ(service()->statusLabel()->text(), QStringLiteral("已关闭"));
  // Hardware codec: off as stored; a press stores it on.
  auto codec = [&] { return dynamic_cast<widgets::VelmoraSettingActionCard*>(shown("velmoraHwcodecCard")); };
  ASSERT_NE(codec(), nullptr);
  const bool was = codec()->isChecked();
  codec()->click();
  ASSERT_TRUE(testing_qt::spin_until([&] {
    settle();
    return codec() != nullptr && codec()->isChecked() != was;
  }));
  EXPECT_EQ(impl->mainGetOptionSync("enable-hwcodec").value_or("?"), was ? "N" : "");
}

// The product's Display tab: every choice group is a kit section of kit radios under the same object names; the
// stored value is the chosen one, a press on a row stores its value and the rebuilt group shows it, a choice that
// is fixed cannot be pressed, and the rows a choice adds (the edge thickness) stand in the same section.
TEST_F(SettingPageTest, TheProductsDisplayTabDrawsItsChoicesAsKitRadios) {
  backdoor->parlane_test_set_app_name("Velmora");
  backdoor->parlane_test_fix_option("codec-preference", "vp9");
  set_option_default("view_style", "adaptive");
  page = std::make_unique<DesktopSettingPage>(deps(), K::display, /*embedded=*/true);
  page->resize(900, 1400);
  page->show();
  settle();
  testing_qt::spin_turns();
  auto radio = [&](const char* name) -> widgets::VelmoraPreferenceRadio* {
    for (QWidget* w : page->findChildren<QWidget*>(QString::fromLatin1(name))) {
      if (w->isVisibleTo(page.get())) return dynamic_cast<widgets::VelmoraPreferenceRadio*>(w);
    }
    return nullptr;
  };
  auto section_of = [](QWidget* w) -> widgets::VelmoraSettingsSection* {
    for (QWidget* p = w; p != nullptr; p = p->parentWidget()) {
      if (auto* s = dynamic_cast<widgets::VelmoraSettingsSection*>(p)) return s;
    }
    return nullptr;
  };
  for (const char* name : {"view_style_original", "view_style_adaptive", "scroll_style_scrollauto",
                           "scroll_style_scrolledge", "image_quality_balanced", "codec-preference_vp8"}) {
    SCOPED_TRACE(name);
    ASSERT_NE(radio(name), nullptr) << "a kit radio";
    EXPECT_NE(section_of(radio(name)), nullptr) << "inside a kit section";
  }
  for (QRadioButton* button : page->findChildren<QRadioButton*>()) {
    EXPECT_NE(dynamic_cast<widgets::VelmoraPreferenceRadio*>(button->parentWidget()), nullptr)
        << "no standard radio rows";
  }
  EXPECT_TRUE(radio("view_style_adaptive")->radio()->isChecked());
  EXPECT_FALSE(radio("view_style_original")->radio()->isChecked());
  EXPECT_EQ(section_of(radio("view_style_original")), section_of(radio("view_style_adaptive")));
  EXPECT_NE(section_of(radio("view_style_original")), section_of(radio("scroll_style_scrollauto")));

  auto press = [&](widgets::VelmoraPreferenceRadio* r) {
    QTest::mouseClick(r, Qt::LeftButton, {}, QPoint(r->width() - 2, r->height() / 2));
    settle();
    testing_qt::spin_turns();
    settle();
  };
  press(radio("view_style_original"));
  EXPECT_EQ(impl->mainGetUserDefaultOption("view_style").value_or("?"), "original");
  ASSERT_NE(radio("view_style_original"), nullptr);
  EXPECT_TRUE(radio("view_style_original")->radio()->isChecked()) << "rebuilt from what was stored";

  // Fixed: the codec's radios are drawn but a press stores nothing.
  EXPECT_TRUE(radio("codec-preference_vp9")->radio()->isChecked());
  EXPECT_FALSE(radio("codec-preference_vp8")->isEnabled());
  press(radio("codec-preference_vp8"));
  EXPECT_EQ(impl->mainGetUserDefaultOption("codec-preference").value_or("?"), "vp9");

  press(radio("scroll_style_scrolledge"));
  EdgeThicknessControl* edge = nullptr;
  for (auto* c : page->findChildren<EdgeThicknessControl*>(QStringLiteral("edgeThicknessControl"))) {
    if (c->isVisibleTo(page.get())) edge = c;
  }
  ASSERT_NE(edge, nullptr);
  EXPECT_EQ(section_of(edge), section_of(radio("scroll_style_scrolledge")));
}

// In the product the Security and Network tabs' option rows are the kit's toggles, under the same row names and
// keys: a press on the toggle stores the option (reversed where the row is), the row is drawn again from the store,
// a refused write leaves the old value shown, and a row the tab disables has a toggle that cannot be pressed.
TEST_F(SettingPageTest, TheProductsSecurityAndNetworkRowsAreKitToggles) {
  backdoor->parlane_test_set_app_name("Velmora");
  DesktopSettingPage::Deps d = deps();
  d.readiness.unlocked = [] { return true; };
  d.readiness.busy = [] { return false; };
  d.readiness.unlock = [] {};
  d.readiness.listen = [](std::function<void()>) { return runtime::Subscription(); };
  auto toggle_of = [&](const std::string& key) -> widgets::VelmoraPreferenceToggle* {
    OptionCheckBox* r = row(key);
    if (r == nullptr) return nullptr;
    for (auto* child : r->findChildren<QWidget*>(QStringLiteral("velmoraPreferenceToggle"))) {
      if (child->isVisibleTo(r)) return dynamic_cast<widgets::VelmoraPreferenceToggle*>(child);
    }
    return nullptr;
  };
  const struct {
    K tab;
    const char* key;
    const char* on;  // stored once the toggle shows on (the Security row is reversed: on denies discovery)
  } cases[] = {{K::safety, "enable-lan-discovery", "N"}, {K::network, "allow-websocket", "Y"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    page = std::make_unique<DesktopSettingPage>(d, c.tab, /*embedded=*/c.tab == K::safety);
    page->resize(900, 900);
    page->show();
    settle();
    testing_qt::spin_turns();
    page->select(c.tab);
    settle();
    ASSERT_NE(toggle_of(c.key), nullptr) << "a kit toggle in the row";
    EXPECT_EQ(row(c.key)->box(), toggle_of(c.key)->box());
    EXPECT_FALSE(toggle_of(c.key)->box()->isChecked());
    for (QCheckBox* box : page->findChildren<QCheckBox*>(QStringLiteral("optionBox"))) {
      EXPECT_NE(dynamic_cast<widgets::VelmoraPreferenceToggle*>(box->parentWidget()), nullptr)
          << "every option box is a toggle's";
    }
    tap(toggle_of(c.key));
    EXPECT_EQ(stored(c.key), c.on);
    ASSERT_TRUE(testing_qt::spin_until([&] {
      settle();
      return toggle_of(c.key) != nullptr && toggle_of(c.key)->box()->isChecked();
    })) << "drawn again from the store";
    // A refused write: the toggle keeps what was stored.
    backdoor->script("main_set_option", json{{"error", {{"code", "IO"}, {"message", "read-only"}}}, {"times", 1}});
    tap(toggle_of(c.key));
    EXPECT_EQ(stored(c.key), c.on);
    ASSERT_NE(toggle_of(c.key), nullptr);
    EXPECT_TRUE(toggle_of(c.key)->box()->isChecked());
    // The box itself is the same tap.
    QTest::mouseClick(toggle_of(c.key)->box(), Qt::LeftButton);
    settle();
    testing_qt::spin_turns();
    settle();
    EXPECT_EQ(stored(c.key), "") << "off, as the key's convention stores it";
    ASSERT_TRUE(testing_qt::spin_until([&] {
      settle();
      return toggle_of(c.key) != nullptr && !toggle_of(c.key)->box()->isChecked();
    }));
    page.reset();
  }
  // A row the tab disables (screen share forces the permissions off): its toggle ignores presses.
  set_option("access-mode", "view");
  page = std::make_unique<DesktopSettingPage>(d, K::safety, /*embedded=*/true);
  page->resize(900, 900);
  page->show();
  settle();
  testing_qt::spin_turns();
  ASSERT_NE(toggle_of("enable-keyboard"), nullptr);
  EXPECT_FALSE(toggle_of("enable-keyboard")->isEnabled());
  tap(toggle_of("enable-keyboard"));
  EXPECT_EQ(stored("enable-keyboard"), "");
}

// The product's Security tab draws its own choices with the kit: the access and approve modes as selects (a choice
// of another text stores its key and the rebuilt select shows it; the shown text again stores nothing), the
// password methods and the one-time password lengths as kit radios, and every card (Network's too) as a section
// card whose symbol comes from the untranslated title.
TEST_F(SettingPageTest, TheProductsSecurityChoicesAndCardsAreTheKits) {
  backdoor->parlane_test_set_app_name("Velmora");
  DesktopSettingPage::Deps d = deps();
  d.readiness.unlocked = [] { return true; };
  d.readiness.busy = [] { return false; };
  d.readiness.unlock = [] {};
  d.readiness.listen = [](std::function<void()>) { return runtime::Subscription(); };
  page = std::make_unique<DesktopSettingPage>(d, K::safety, /*embedded=*/true);
  page->resize(900, 1600);
  page->show();
  settle();
  testing_qt::spin_turns();
  auto shown_all = [&]<typename T>(T*, const char* name) {
    std::vector<T*> found;
    for (T* w : page->findChildren<T*>(QString::fromLatin1(name))) {
      if (w->isVisibleTo(page.get())) found.push_back(w);
    }
    return found;
  };
  auto selects = [&] { return shown_all(static_cast<widgets::VelmoraPreferenceSelect*>(nullptr), "settingSelect"); };
  auto select_with = [&](const std::string& text) -> widgets::VelmoraPreferenceSelect* {
    for (auto* s : selects()) {
      if (s->current() == text) return s;
    }
    return nullptr;
  };
  auto choose = [&](widgets::VelmoraPreferenceSelect* select, int item) {
    select->open();
    ASSERT_NE(select->menu(), nullptr);
    select->menu()->actions().at(item)->trigger();
    select->menu()->close();
    settle();
    testing_qt::spin_turns();
    settle();
  };
  EXPECT_TRUE(page->findChildren<QComboBox*>().isEmpty()) << "no standard drop-down";
  ASSERT_EQ(selects().size(), 2u);
  // Access mode: "Full Access" is stored as "full".
  ASSERT_NE(select_with("Custom"), nullptr);
  choose(select_with("Custom"), 1);
  EXPECT_EQ(stored("access-mode"), "full");
  ASSERT_TRUE(testing_qt::spin_until([&] {
    settle();
    return select_with("Full Access") != nullptr;
  })) << "the tab shows what was stored";
  choose(select_with("Full Access"), 1);
  EXPECT_EQ(stored("access-mode"), "full");
  // Approve mode.
  ASSERT_NE(select_with("Accept sessions via both"), nullptr);
  choose(select_with("Accept sessions via both"), 0);
  EXPECT_EQ(stored("approve-mode"), "password");
  // The password methods and lengths are kit radios; a press stores the choice.
  auto radios = [&] { return shown_all(static_cast<widgets::VelmoraPreferenceRadio*>(nullptr), "velmoraPreferenceRadio"); };
  auto radio = [&](const char* label) -> widgets::VelmoraPreferenceRadio* {
    for (auto* r : radios()) {
      if (r->label()->text() == QString::fromUtf8(label)) return r;
    }
    return nullptr;
  };
  ASSERT_TRUE(testing_qt::spin_until([&] {
    settle();
    return radio("8") != nullptr;
  }));
  EXPECT_EQ(radios().size(), 6u) << "three methods and three lengths";
  ASSERT_NE(radio("6"), nullptr);
  EXPECT_TRUE(radio("6")->radio()->isChecked()) << "6 when nothing is stored";
  tap(radio("8"));
  EXPECT_EQ(stored("temporary-password-length"), "8");
  ASSERT_TRUE(testing_qt::spin_until([&] {
    settle();
    return radio("8") != nullptr && radio("8")->radio()->isChecked();
  }));
  ASSERT_NE(radio("Use one-time password"), nullptr);
  tap(radio("Use one-time password"));
  EXPECT_EQ(stored("verification-method"), "use-temporary-password");
  // The cards are section cards, their symbols from the untranslated titles.
  std::map<std::string, std::string> symbols;
  for (auto* section : shown_all(static_cast<widgets::VelmoraSettingsSection*>(nullptr), "velmoraSettingsSection")) {
    auto* symbol = section->findChild<QLabel*>(QStringLiteral("sectionSymbol"));
    ASSERT_NE(symbol, nullptr);
    symbols[section->property("sectionTitle").toString().toStdString()] = symbol->property("symbolName").toString().toStdString();
  }
  EXPECT_EQ(symbols["Permissions"], "mouse");
  EXPECT_EQ(symbols["Security"], "shield");
  EXPECT_EQ(symbols["Password"], "settings");
  EXPECT_EQ(page->findChild<SettingCard*>(QStringLiteral("card_Security"))->title()->text(), QStringLiteral("Security"));
  page.reset();
  // The Network tab's card too.
  page = std::make_unique<DesktopSettingPage>(d, K::network, /*embedded=*/false);
  page->resize(900, 900);
  page->show();
  settle();
  testing_qt::spin_turns();
  page->select(K::network);
  settle();
  bool network = false;
  for (auto* card : page->findChildren<SettingCard*>(QStringLiteral("card_Network"))) {
    if (card->isVisibleTo(page.get())) network = card->section() != nullptr;
  }
  EXPECT_TRUE(network);
}

TEST_F(SettingPageTest, TheChecklistsUnlockOpensTheProductsSecurityAndNetworkTabsAtOnce) {
  backdoor->parlane_test_set_app_name("Velmora");
  backdoor->script("main_is_installed", json{{"result", true}});
  bool unlocked = false;
  int unlocks = 0;
  runtime::Observable<int> changes{0};
  DesktopSettingPage::Deps d = deps();
  d.readiness.unlocked = [&unlocked] { return unlocked; };
  d.readiness.busy = [] { return false; };
  d.readiness.unlock = [&unlocks] { ++unlocks; };
  d.readiness.listen = [&changes](std::function<void()> listener) {
    return changes.listen([listener = std::move(listener)](const int&) { listener(); });
  };
  for (K tab : {K::safety, K::network}) {
    unlocked = false;
    // The hub embeds the Security tab; the Network tab stands in the product's standard page.
    page = std::make_unique<DesktopSettingPage>(d, tab, /*embedded=*/tab == K::safety);
    page->resize(900, 700);
    page->show();
    settle();
    auto shown_notice = [&]() -> QWidget* {
      for (QWidget* w : page->findChildren<QWidget*>(QStringLiteral("velmoraUnlockNotice"))) {
        if (w->isVisibleTo(page.get())) return w;
      }
      return nullptr;
    };
    QWidget* notice = shown_notice();
    ASSERT_NE(notice, nullptr) << settings_tab_name(tab) << ": an installed copy opens locked, with the checklist's notice";
    if (tab == K::safety) {
      // The notice heads the locked body in the access layout.
      QWidget* access = notice->parentWidget();
      ASSERT_NE(access, nullptr);
      EXPECT_EQ(access->objectName(), QStringLiteral("velmoraSettingsAccessLayout"));
      EXPECT_NE(access->findChild<QWidget*>(QStringLiteral("safetyBody")), nullptr);
    }
    auto* button = notice->findChild<QPushButton*>();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QStringLiteral("解锁修改设置"));
    button->click();
    EXPECT_EQ(unlocks, tab == K::safety ? 1 : 2);
    unlocked = true;
    changes.set(changes.get() + 1);
    ASSERT_TRUE(testing_qt::spin_until([&] {
      settle();
      return shown_notice() == nullptr;
    })) << settings_tab_name(tab) << ": the notification rebuilds the tab unlocked";
    if (tab == K::safety) {
      for (QWidget* body : page->findChildren<QWidget*>(QStringLiteral("safetyBody"))) {
        if (body->isVisibleTo(page.get())) {
          EXPECT_TRUE(body->isEnabled());
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
