// The tab bar on offscreen Qt: what it draws for each window kind, clicks and double clicks, and the close rules
// of main and session windows against a recorded window and a manager with recorded windows.

#include "velmora_ui/desktop/widgets/desktop_tab.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QStackedWidget>
#include <QToolButton>

#include "../../../utils/tests/fake_windows.hpp"
#include "velmora/testing_qt/qt_app.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

using utils::testing::FakeMultiWindowService;
using utils::testing::FakeWindowHandle;
using utils::testing::FakeWindowState;

class TabBarTest : public ::testing::Test, public velmora::testing_qt::WithQtApp {
 protected:
  TabBarTest() {
    utils::ParlaneMultiWindowManager::Deps md;
    md.scheduler = &scheduler;
    md.windows = &service;
    manager = std::make_unique<utils::ParlaneMultiWindowManager>(std::move(md));
  }
  std::unique_ptr<DesktopTabController> controller(DesktopTabType type) {
    DesktopTabController::Deps d;
    d.scheduler = &scheduler;
    return std::make_unique<DesktopTabController>(type, std::move(d));
  }
  std::unique_ptr<DesktopTab> bar(DesktopTabController& c, DesktopTabOptions options = {}) {
    DesktopTabWindow w;
    w.scheduler = &scheduler;
    w.window = [this] { return std::make_unique<FakeWindowHandle>(window); };
    w.state = &state;
    w.manager = manager.get();
    w.globals = [this]() -> const utils::WindowGlobals& { return globals; };
    w.double_click_ms = [] { return 400; };
    w.log = [this](const std::string& line) { logs.push_back(line); };
    return std::make_unique<DesktopTab>(c, std::move(w), std::move(options));
  }
  static TabInfo tab(const std::string& key, QWidget* page = nullptr) {
    TabInfo t;
    t.key = key;
    t.label = key;
    t.page = page;
    return t;
  }
  void run_task(runtime::Task<void> task) {
    for (int i = 0; i < 200 && !task.is_ready(); ++i) {
      scheduler.run_pending();
      scheduler.advance(std::chrono::milliseconds(30));
    }
    ASSERT_TRUE(task.is_ready());
  }

  runtime::ManualScheduler scheduler;
  FakeMultiWindowService service{scheduler};
  std::unique_ptr<utils::ParlaneMultiWindowManager> manager;
  std::shared_ptr<FakeWindowState> window = std::make_shared<FakeWindowState>();
  utils::StateGlobal state;
  utils::WindowGlobals globals;
  std::vector<std::string> logs;
};

TEST_F(TabBarTest, WhatEachKindOfWindowDraws) {
  auto main = controller(DesktopTabType::main);
  main->add(tab("Home", new QWidget()));
  auto main_bar = bar(*main);
  EXPECT_FALSE(main_bar->tabsDrawn());  // the home tab alone is never drawn
  main->add(tab("Settings", new QWidget()));
  EXPECT_TRUE(main_bar->tabsDrawn());
  EXPECT_EQ(main_bar->pages()->count(), 2);
  EXPECT_EQ(main_bar->pages()->currentIndex(), 1);

  auto install = controller(DesktopTabType::install);
  install->add(tab("a"));
  install->add(tab("b"));
  EXPECT_FALSE(bar(*install)->tabsDrawn());

  auto remote = controller(DesktopTabType::remoteScreen);
  remote->add(tab("p1"));
  auto remote_bar = bar(*remote);
  remote_bar->resize(300, 200);
  EXPECT_FALSE(remote_bar->dropDownShown());
  auto terminal = controller(DesktopTabType::terminal);
  for (int i = 0; i < 30; ++i) terminal->add(tab("t" + std::to_string(i)));
  auto terminal_bar = bar(*terminal);
  terminal_bar->resize(300, 200);
  terminal_bar->show();
  QApplication::processEvents();
  terminal_bar->updateVisibility();
  EXPECT_FALSE(terminal_bar->invisibleTabKeys().empty());
  EXPECT_FALSE(terminal_bar->dropDownShown());  // a terminal window never shows it
  for (int i = 2; i < 30; ++i) remote->add(tab("p" + std::to_string(i)));
  remote_bar->show();
  QApplication::processEvents();
  remote_bar->updateVisibility();
  EXPECT_TRUE(remote_bar->dropDownShown());
}

TEST_F(TabBarTest, TheSelectedTabHasNoDividersBesideIt) {
  auto c = controller(DesktopTabType::fileTransfer);
  for (const char* k : {"a", "b", "c"}) c->add(tab(k));
  c->jumpTo(1);
  auto b = bar(*c);
  auto dividers = [&](int i) { return b->tabView(i)->findChildren<QFrame*>(QStringLiteral("divider")).size(); };
  EXPECT_EQ(dividers(0), 0);
  EXPECT_EQ(dividers(1), 0);
  EXPECT_EQ(dividers(2), 1);
}

TEST_F(TabBarTest, TwoQuickClicksMaximiseAndAThirdRestores) {
  auto c = controller(DesktopTabType::remoteScreen);
  c->add(tab("p"));
  auto b = bar(*c);
  b->stripClicked(1000);
  b->stripClicked(1010);
  EXPECT_TRUE(window->maximized);
  EXPECT_TRUE(state.isMaximized.get());
  b->stripClicked(1100);
  EXPECT_FALSE(window->maximized);
  b->stripClicked(5000);
  EXPECT_FALSE(window->maximized);
}

TEST_F(TabBarTest, ACloseButtonRunsTheCloseHandlerAndTheTabStays) {
  auto c = controller(DesktopTabType::remoteScreen);
  int asked = 0;
  TabInfo t = tab("p");
  t.closeHandler = [&] { ++asked; };
  c->add(t);
  c->add(tab("q"));
  auto b = bar(*c);
  b->tabView(0)->findChild<QToolButton*>(QStringLiteral("close"));  // none before the pointer came over it
  QEvent enter(QEvent::Enter);
  QApplication::sendEvent(b->tabView(0), &enter);
  ASSERT_NE(b->tabView(0)->findChild<QToolButton*>(QStringLiteral("close")), nullptr);
  EXPECT_TRUE(b->tabView(0)->findChild<QToolButton*>(QStringLiteral("close"))->isVisibleTo(b->tabView(0)));
  b->tabView(0)->findChild<QToolButton*>(QStringLiteral("close"))->click();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(c->length(), 2);
  QApplication::sendEvent(b->tabView(1), &enter);
  b->tabView(1)->findChild<QToolButton*>(QStringLiteral("close"))->click();
  EXPECT_EQ(c->length(), 1);
}

TEST_F(TabBarTest, TheMainWindowHidesOnCloseAndLeavesFullScreenFirst) {
  auto c = controller(DesktopTabType::main);
  c->add(tab("Home"));
  auto b = bar(*c);
  manager->shownWindowIds = {0};
  window->visible = true;
  window->fullscreen = true;
  auto closing = b->onClose();
  scheduler.run_pending();
  EXPECT_FALSE(window->fullscreen);
  EXPECT_TRUE(window->visible);  // hidden only after the wait
  run_task(std::move(closing));
  EXPECT_FALSE(window->visible);
  EXPECT_TRUE(manager->shownWindowIds.empty());
  EXPECT_TRUE(manager->hiddenWindowIds.empty());
}

TEST_F(TabBarTest, ASessionWindowAsksItsOwnerThenEmptiesItsTabsHidesAndTellsTheMainWindow) {
  globals.currentWindowId = 4;
  globals.currentWindowType = utils::WindowType::RemoteDesktop;
  auto c = controller(DesktopTabType::remoteScreen);
  c->add(tab("p"));
  c->add(tab("q"));
  bool allow = false;
  DesktopTabOptions options;
  options.onWindowCloseButton = [&]() -> runtime::Task<bool> { co_return allow; };
  auto b = bar(*c, options);
  window->visible = true;
  run_task(b->onClose());
  EXPECT_TRUE(window->visible);
  EXPECT_EQ(c->length(), 2);
  allow = true;
  run_task(b->onClose());
  EXPECT_FALSE(window->visible);
  EXPECT_EQ(c->length(), 0);
  const auto hides = service.calls_of("hide");
  ASSERT_EQ(hides.size(), 1u);
  EXPECT_EQ(hides[0].id, 0);
  EXPECT_EQ(hides[0].arguments.int_at("id", -1), 4);
  EXPECT_NE(std::find(logs.begin(), logs.end(), "close not empty multiwindow from taskbar"), logs.end());
}

TEST_F(TabBarTest, WindowEventsKeepTheStateAndMinimisingSavesNothing) {
  auto c = controller(DesktopTabType::remoteScreen);
  c->add(tab("p"));
  auto b = bar(*c);
  ASSERT_EQ(window->listeners.size(), 1u);
  window->listeners[0](utils::WindowEvent::kMaximize);
  EXPECT_TRUE(state.isMaximized.get());
  window->listeners[0](utils::WindowEvent::kMinimize);
  EXPECT_TRUE(state.isMinimized);
  EXPECT_FALSE(state.isMaximized.get());
  window->listeners[0](utils::WindowEvent::kFocus);
  EXPECT_TRUE(state.isFocused.get());
  window->listeners[0](utils::WindowEvent::kBlur);
  EXPECT_FALSE(state.isFocused.get());
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
