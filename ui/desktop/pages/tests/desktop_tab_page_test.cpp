// The main window's tab page: the home tab alone, opening settings once or twice, closing it, the settings button
// by build, and the window size of an incoming-only build.

#include "velmora/ui/desktop/pages/desktop_tab_page.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/widgets/action_icon.hpp"
#include "velmora/ui/models/shared_states.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::desktop::pages {
namespace {

class TabPageTest : public ::testing::Test, public velmora::testing_qt::WithQtApp {
 protected:
  std::unique_ptr<DesktopTabPage> page(bool product = false, bool incoming_only = false, bool disabled = false) {
    DesktopTabPage::Deps d;
    d.window.scheduler = &scheduler;
    d.window.globals = [this]() -> const utils::WindowGlobals& { return globals; };
    d.window.incoming_only = [incoming_only] { return incoming_only; };
    d.registry = &registry;
    d.settings_page = [this](const std::string& initial) {
      made.push_back(initial);
      return new QWidget();
    };
    d.product = product;
    d.incoming_only = incoming_only;
    d.settings_disabled = disabled;
    d.fit_incoming_only = [this](bool home) { fits.push_back(home); };
    if (with_mark) {
      d.brand_mark = [](int size) {
        auto* mark = new QLabel(QStringLiteral("mark"));
        mark->setObjectName(QStringLiteral("brandMark"));
        mark->setFixedSize(size, size);
        return mark;
      };
    }
    return std::make_unique<DesktopTabPage>(std::move(d));
  }
  bool with_mark = false;
  runtime::ManualScheduler scheduler;
  runtime::ObjectRegistry registry;
  utils::WindowGlobals globals;
  std::vector<std::string> made;
  std::vector<bool> fits;
};

TEST_F(TabPageTest, SettingsOpenOnceAndClosingThemSelectsHome) {
  auto p = page();
  EXPECT_EQ(p->controller().length(), 1);
  EXPECT_FALSE(p->tabBar().tabsDrawn());
  DesktopTabPage::onAddSetting(registry, "network");
  DesktopTabPage::onAddSetting(registry, "about");
  EXPECT_EQ(p->controller().length(), 2);
  EXPECT_EQ(p->controller().state().selected, 1);
  EXPECT_EQ(made, std::vector<std::string>{"network"});  // the open page keeps its own settings tab
  EXPECT_TRUE(p->tabBar().tabsDrawn());
  p->controller().closeBy(std::string("Settings"));
  EXPECT_EQ(p->controller().state().selected, 0);
  EXPECT_FALSE(p->tabBar().tabsDrawn());
  // The registry's controller is this page's.
  EXPECT_EQ(registry.find<widgets::DesktopTabController>().get(), &p->controller());
}

TEST_F(TabPageTest, ThePageRegistersTheRemoteSessionCountAtOneOrResetsIt) {
  auto first = page();
  ASSERT_NE(models::RemoteCountState::find(registry), nullptr);
  EXPECT_EQ(models::RemoteCountState::find(registry)->get(), 1);
  models::RemoteCountState::find(registry)->set(3);
  first.reset();
  auto second = page();
  EXPECT_EQ(models::RemoteCountState::find(registry)->get(), 1);
}

TEST_F(TabPageTest, TheSettingsButtonByBuild) {
  EXPECT_NE(page()->findChild<widgets::ActionIcon*>(QStringLiteral("settingsButton")), nullptr);
  EXPECT_EQ(page(/*product=*/true)->findChild<widgets::ActionIcon*>(QStringLiteral("settingsButton")), nullptr);
  EXPECT_EQ(page(false, /*incoming_only=*/true)->findChild<widgets::ActionIcon*>(QStringLiteral("settingsButton")), nullptr);
  EXPECT_EQ(page(false, false, /*disabled=*/true)->findChild<widgets::ActionIcon*>(QStringLiteral("settingsButton")), nullptr);
}

TEST_F(TabPageTest, AnIncomingOnlyWindowFitsItsTab) {
  auto p = page(false, true);
  DesktopTabPage::onAddSetting(registry);
  p->controller().closeBy(std::string("Settings"));
  EXPECT_EQ(fits, (std::vector<bool>{true, false, true}));
}

TEST_F(TabPageTest, TheProductStripShowsTheBrandMarkForHomeAndAVeilOnTheSelectedTab) {
  with_mark = true;
  auto p = page(/*product=*/true);
  DesktopTabPage::onAddSetting(registry);
  QWidget* home = p->tabBar().tabView(0);
  QWidget* settings = p->tabBar().tabView(1);
  ASSERT_NE(home, nullptr);
  ASSERT_NE(settings, nullptr);
  auto* mark = home->findChild<QLabel*>(QStringLiteral("brandMark"));
  ASSERT_NE(mark, nullptr);
  EXPECT_EQ(mark->size(), QSize(24, 24));
  EXPECT_TRUE(home->findChild<QLabel*>(QStringLiteral("label"))->isHidden());  // the mark alone, no label
  EXPECT_FALSE(settings->findChild<QLabel*>(QStringLiteral("label"))->isHidden());
  EXPECT_NE(settings->findChild<QLabel*>(QStringLiteral("icon")), nullptr);
  // Over black: a white veil on the selected tab, nothing behind the home tab.
  p->setAutoFillBackground(true);
  QPalette black = p->palette();
  black.setColor(QPalette::Window, Qt::black);
  p->setPalette(black);
  p->resize(800, 600);
  p->show();
  QApplication::processEvents();
  const QImage whole = p->grab().toImage();
  EXPECT_NEAR(qRed(whole.pixel(settings->mapTo(p.get(), QPoint(3, 3)))), 0x61, 2);
  EXPECT_EQ(whole.pixel(home->mapTo(p.get(), QPoint(3, 3))), 0xFF000000u);
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
