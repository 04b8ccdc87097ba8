// The product settings hub offscreen: overview and category pages, the way back to the overview's place, a fresh
// body at each opening, the unlock button that follows the checklist's flags, and the preferences window's height.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/desktop/pages/velmora_settings_hub.hpp"
#include "velmora/ui/desktop/widgets/velmora_theme.hpp"

namespace velmora::ui::desktop::pages {
namespace {

common::ThemeData product_theme() {
  return widgets::VelmoraTheme::of(widgets::ThemeContext{common::MyTheme::lightTheme()});
}

// The checklist's two flags and its notifications, as the unlock button sees them.
struct FakeChecklist {
  // Setting a flag by itself tells no listener; a test must call notify() afterwards for live
  // buttons to follow.
  bool unlocked = false;
  bool busy = false;
  int unlocks = 0;
  // The number has no meaning of its own: notify() adds one so that each set stores a value
  // different from the last.
  runtime::Observable<int> changes{0};
  void notify() { changes.set(changes.get() + 1); }
  // The callbacks hold a pointer to this object, so it must stay in place and outlive every button
  // built from the source.
  VelmoraUnlockSource source() {
    VelmoraUnlockSource s;
    s.unlocked = [this] { return unlocked; };
    s.busy = [this] { return busy; };
    s.unlock = [this] { ++unlocks; };
    s.listen = [this](std::function<void()> listener) {
      // The observable hands its listeners an int, while the source promises a callback without
      // arguments; the wrapper drops the number.
      return changes.listen([listener = std::move(listener)](const int&) { listener(); });
    };
    return s;
  }
};

// Deferred deletes are sent by hand because processEvents() does not deliver those posted outside
// a running event loop; without this, findChild could still find a page already replaced. The
// rounds repeat because handling one event may post another.
void settle() {
  for (int i = 0; i < 3; ++i) {
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
  }
}

// Searches all descendants and gives null when no button has the name, so callers assert before
// they click.
QPushButton* named_button(QWidget& root, const char* name) {
  return root.findChild<QPushButton*>(QString::fromLatin1(name));
}

// The widgets carry no meta-object of their own: found by name.
VelmoraSettingsUnlock* find_unlock(QWidget& root) {
  // Null means either no widget of that name or one of another class, as dynamic_cast passes a
  // null pointer through.
  return dynamic_cast<VelmoraSettingsUnlock*>(root.findChild<QWidget*>(QStringLiteral("velmoraSettingsUnlock")));
}

TEST(VelmoraPreferencesWindowRules, TheHeightFollowsTheWindowWithinItsBounds) {
  struct Case {
    int window, height;
  };
  // The rows fit window minus 56, held between 240 and 780: 300 gives 244, 835 gives 779 and 836
  // exactly 780, while 295 would give 239 and is raised to 240.
  for (const Case& c : std::vector<Case>{{300, 244}, {2000, 780}, {295, 240}, {296, 240}, {100, 240}, {836, 780},
                                         {835, 779}, {0, 240}}) {
    EXPECT_EQ(velmora_preferences_window_height(c.window), c.height) << c.window;
  }
  // Vector equality checks the order of the categories as well as their presence.
  EXPECT_EQ(velmora_settings_categories(),
            (std::vector<VelmoraSettingsCategory>{VelmoraSettingsCategory::security, VelmoraSettingsCategory::setup,
                                                  VelmoraSettingsCategory::licenses}));
  EXPECT_EQ(velmora_settings_category_title(VelmoraSettingsCategory::licenses), "开源与许可");
  EXPECT_EQ(velmora_settings_category_title(VelmoraSettingsCategory::security), "安全与接入");
  EXPECT_EQ(velmora_settings_category_description(VelmoraSettingsCategory::setup), "检查安装、后台服务和系统授权。");
}

class VelmoraSettingsHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application object must exist before any widget is built, so this comes first.
    testing_qt::qt_app();
    deps.theme = product_theme();
    deps.category_body = [this](VelmoraSettingsCategory category) -> QWidget* {
      auto* body = new QLabel(QString::fromStdString(velmora_settings_category_name(category)));
      // The number rises with every body built, whatever its category, so a name tells a rebuilt
      // page from a reused one. The label's text carries the category.
      body->setObjectName(QStringLiteral("body%1").arg(++bodies));
      return body;
    };
    deps.overview_preferences = [this]() -> QWidget* {
      ++overviews;
      auto* tall = new QWidget();
      tall->setObjectName(QStringLiteral("overviewPreferences"));
      // Far taller than the 600-pixel hub, so the overview has room to scroll; a scroll bar clamps
      // values beyond its range.
      tall->setMinimumHeight(3000);
      return tall;
    };
    deps.security_action = [this]() -> QWidget* {
      return new VelmoraSettingsUnlock(deps.theme, checklist.source(), /*compact=*/true);
    };
  }
  VelmoraSettingsHub::Deps deps;
  FakeChecklist checklist;
  int bodies = 0;
  int overviews = 0;
};

TEST_F(VelmoraSettingsHubTest, DestinationsOpenFreshPagesAndBackReturnsToTheOverviewsPlace) {
  VelmoraSettingsHub hub(deps);
  hub.resize(900, 600);
  hub.show();
  settle();
  ASSERT_FALSE(hub.chosen().has_value()) << "the hub starts on the overview";
  ASSERT_NE(hub.overviewScroll(), nullptr);
  EXPECT_EQ(overviews, 1);
  // Set only after show() and settle(), since the bar has no useful range until the layout has
  // run.
  hub.overviewScroll()->verticalScrollBar()->setValue(700);

  QPushButton* security = named_button(hub, "velmoraDestination_security");
  ASSERT_NE(security, nullptr);
  ASSERT_NE(named_button(hub, "velmoraDestination_setup"), nullptr);
  security->click();
  settle();
  EXPECT_EQ(hub.chosen(), VelmoraSettingsCategory::security);
  EXPECT_EQ(hub.overviewScroll(), nullptr);
  ASSERT_NE(hub.findChild<QLabel*>(QStringLiteral("body1")), nullptr);
  EXPECT_NE(find_unlock(hub), nullptr) << "the security heading carries the unlock";

  named_button(hub, "velmoraSettingsBack")->click();
  settle();
  ASSERT_FALSE(hub.chosen().has_value());
  // The scroll area is asked for again after each return, because the accessor gave null while the
  // category was open.
  ASSERT_NE(hub.overviewScroll(), nullptr);
  EXPECT_EQ(hub.overviewScroll()->verticalScrollBar()->value(), 700) << "the overview's place is kept";

  // The same category again: a new body, the old one gone.
  named_button(hub, "velmoraDestination_security")->click();
  settle();
  // Opening security twice gives body1 and then body2; setup and licenses follow below as body3
  // and body4.
  EXPECT_EQ(hub.findChild<QLabel*>(QStringLiteral("body1")), nullptr);
  EXPECT_NE(hub.findChild<QLabel*>(QStringLiteral("body2")), nullptr);
  hub.back();
  settle();
  named_button(hub, "velmoraDestination_setup")->click();
  settle();
  EXPECT_EQ(hub.chosen(), VelmoraSettingsCategory::setup);
  EXPECT_EQ(find_unlock(hub), nullptr) << "the setup page has no heading action";
  EXPECT_NE(hub.findChild<QLabel*>(QStringLiteral("body3")), nullptr);
  // The last destination: the licences page (the product's about page), without a heading action.
  hub.back();
  settle();
  QPushButton* licenses = named_button(hub, "velmoraDestination_licenses");
  ASSERT_NE(licenses, nullptr);
  EXPECT_EQ(licenses->text(), QStringLiteral("开源与许可"));
  licenses->click();
  settle();
  EXPECT_EQ(hub.chosen(), VelmoraSettingsCategory::licenses);
  EXPECT_EQ(find_unlock(hub), nullptr);
  QLabel* body = hub.findChild<QLabel*>(QStringLiteral("body4"));
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->text(), QStringLiteral("licenses"));
}

TEST_F(VelmoraSettingsHubTest, TheUnlockFollowsTheChecklistAndVanishesEverywhereAtOnce) {
  VelmoraSettingsHub hub(deps);
  hub.show();
  hub.open(VelmoraSettingsCategory::security);
  // A second button on the same checklist, outside the hub, shows that one notification reaches
  // every listener.
  VelmoraSettingsUnlock standalone(deps.theme, checklist.source(), /*compact=*/false);
  standalone.show();
  settle();
  auto* in_heading = find_unlock(hub);
  ASSERT_NE(in_heading, nullptr);
  for (VelmoraSettingsUnlock* unlock : {in_heading, &standalone}) {
    EXPECT_TRUE(unlock->isVisible());
    EXPECT_EQ(unlock->button()->text(), QStringLiteral("解锁修改设置"));
    EXPECT_TRUE(unlock->button()->isEnabled());
  }
  EXPECT_EQ(in_heading->button()->iconSize(), QSize(14, 14));
  EXPECT_EQ(standalone.button()->iconSize(), QSize(20, 20));
  EXPECT_GE(standalone.button()->minimumHeight(), 36);

  // Busy: shown, not pressable (a click does not reach the model).
  checklist.busy = true;
  // No settle() follows, so the buttons have to change within the notification itself.
  checklist.notify();
  for (VelmoraSettingsUnlock* unlock : {in_heading, &standalone}) {
    EXPECT_TRUE(unlock->isVisible());
    EXPECT_FALSE(unlock->button()->isEnabled());
    // Qt ignores click() on a disabled button, so the count below stays at 0 after both attempts.
    unlock->button()->click();
  }
  EXPECT_EQ(checklist.unlocks, 0);
  checklist.busy = false;
  checklist.notify();
  standalone.button()->click();
  // The fake only counts the request and leaves its unlocked flag alone, so the buttons stay until
  // the flag is set below.
  EXPECT_EQ(checklist.unlocks, 1);

  checklist.unlocked = true;
  checklist.notify();
  EXPECT_FALSE(in_heading->isVisible());
  EXPECT_FALSE(standalone.isVisible());
  // A page built afterwards starts hidden too.
  hub.back();
  // No notification follows this opening, so the new button has to read the flag while it is being
  // built.
  hub.open(VelmoraSettingsCategory::security);
  settle();
  auto* later = find_unlock(hub);
  // The widget still exists on the page; it is merely hidden.
  ASSERT_NE(later, nullptr);
  EXPECT_FALSE(later->isVisible());
}

TEST_F(VelmoraSettingsHubTest, ThePreferencesWindowFramesItsBodyAndCloses) {
  int closes = 0;
  auto* body = new QLabel("body");
  VelmoraPreferencesWindow window(deps.theme, "设备清单", "局域网内可连接的设备", body, [&closes] { ++closes; });
  window.fitTo(300);
  // The same rule as the free height function: 300 - 56 = 244, and 2000 stops at the upper bound
  // of 780.
  EXPECT_EQ(window.height(), 244);
  EXPECT_EQ(window.width(), 900);
  window.fitTo(2000);
  EXPECT_EQ(window.height(), 780);
  // As a child of the window, the body is deleted with it; the test must not delete it.
  EXPECT_EQ(body->parentWidget(), &window);
  auto* close = window.findChild<QToolButton*>(QStringLiteral("velmoraPreferencesClose"));
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->toolTip(), QStringLiteral("关闭"));
  EXPECT_EQ(close->size(), QSize(32, 32));
  close->click();
  EXPECT_EQ(closes, 1);
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
