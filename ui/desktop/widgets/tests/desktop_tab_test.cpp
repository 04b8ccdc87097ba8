// The tab bar on offscreen Qt: what it draws for each window kind, clicks and double clicks, and the close rules
// of main and session windows against a recorded window and a manager with recorded windows.

#include "velmora/ui/desktop/widgets/desktop_tab.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QFrame>
#include <QGlyphRun>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QStackedWidget>
#include <QTest>
#include <QTextDocument>
#include <QWindow>
#include <QMenu>
#include <QPointer>
#include <QMouseEvent>
#include <QPainterPath>
#include <QPushButton>
#include <QRawFont>
#include <QTextLayout>
#include <QToolButton>
#include <QWheelEvent>
#include <QWidgetAction>

#include "../../../utils/tests/fake_windows.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/formatters.hpp"
#include "velmora/ui/common/dialog_body.hpp"
#include "velmora/ui/common/views/dialog_view.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/desktop/widgets/action_icon.hpp"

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
    w.translate = translate;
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
  std::function<std::string(const std::string&)> translate;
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

// A tab counts as hidden (offered in the drop-down) while less than three quarters of it are in view.
// A main window with its home tab alone draws no tabs, and the strip's tail (the settings button) keeps its place
// at the end of the strip, as with two tabs.
TEST_F(TabBarTest, TheTailStaysAtTheEndWhenTheHomeTabIsAlone) {
  auto main = controller(DesktopTabType::main);
  main->add(tab("Home", new QWidget()));
  DesktopTabOptions options;
  auto* tail = new QWidget();
  tail->setFixedSize(27, 27);
  options.tail = tail;
  auto b = bar(*main, std::move(options));
  b->resize(1000, 300);
  b->show();
  QApplication::processEvents();
  ASSERT_FALSE(b->tabsDrawn());
  const int right = 1000 - (tail->mapTo(b.get(), QPoint(0, 0)).x() + tail->width());
  EXPECT_LE(right, 2) << "the tail ends the strip, not its middle";
  main->add(tab("Settings", new QWidget()));
  QApplication::processEvents();
  EXPECT_EQ(1000 - (tail->mapTo(b.get(), QPoint(0, 0)).x() + tail->width()), right);
}

TEST_F(TabBarTest, ATabIsHiddenWhileLessThanThreeQuartersOfItAreInView) {
  auto c = controller(DesktopTabType::terminal);  // no drop-down button to change the strip's room
  c->add(tab("first"));
  c->add(tab("second-tab"));
  auto b = bar(*c);
  b->resize(900, 200);
  b->show();
  QApplication::processEvents();
  QWidget* clip = b->findChild<QWidget*>(QStringLiteral("tabClip"));
  ASSERT_NE(clip, nullptr);
  const QWidget* second = b->tabView(1);
  const int left = second->x();
  const int width = second->width();
  ASSERT_GT(width, 20);
  struct Case {
    double in_view;
    bool hidden;
  };
  for (const Case& k : {Case{1.0, false}, Case{0.8, false}, Case{0.76, false}, Case{0.7, true}, Case{0.3, true},
                        Case{0.85, false}}) {
    const int wanted_clip = left + static_cast<int>(std::lround(k.in_view * width));
    b->resize(b->width() + wanted_clip - clip->width(), 200);
    QApplication::processEvents();
    b->updateVisibility();
    ASSERT_EQ(clip->width(), wanted_clip) << k.in_view;
    const auto& hidden = b->invisibleTabKeys();
    EXPECT_EQ(std::find(hidden.begin(), hidden.end(), "second-tab") != hidden.end(), k.hidden) << k.in_view;
    EXPECT_EQ(std::find(hidden.begin(), hidden.end(), "first"), hidden.end()) << k.in_view;
  }
}

// A tab's label: in the main window translated and without a tooltip, elsewhere as the label getter gives it with
// that text as its tooltip; one line cut with an ellipsis at the widest label allowed (200 pixels unless given).
TEST_F(TabBarTest, ATabsLabelIsTranslatedOnlyInTheMainWindowAndCutAtItsWidestWidth) {
  translate = [](const std::string& key) { return "T(" + key + ")"; };
  const std::string long_label(80, 'w');
  struct Case {
    DesktopTabType type;
    std::string label;
    std::optional<double> max_width;
    std::string shown;  // before any cut
    bool tooltip;
  };
  const Case cases[] = {
      {DesktopTabType::main, "Settings", std::nullopt, "T(Settings)", false},
      {DesktopTabType::remoteScreen, "123456789", std::nullopt, "alias of 123456789", true},
      {DesktopTabType::cm, "123456789", 100, "alias of 123456789", true},
      {DesktopTabType::remoteScreen, long_label, std::nullopt, "alias of " + long_label, true},
      {DesktopTabType::cm, long_label, 100, "alias of " + long_label, true},
      {DesktopTabType::main, long_label, std::nullopt, "T(" + long_label + ")", false},
  };
  for (const Case& k : cases) {
    const std::string name = desktopTabTypeText(k.type) + " " + k.label;
    auto c = controller(k.type);
    c->add(tab("first"));
    TabInfo t = tab("second");
    t.label = k.label;
    c->add(std::move(t));
    DesktopTabOptions options;
    if (k.type != DesktopTabType::main) options.labelGetter = [](const std::string& label) { return "alias of " + label; };
    if (k.max_width) options.maxLabelWidth = *k.max_width;
    const int widest = static_cast<int>(k.max_width.value_or(200));
    auto b = bar(*c, options);
    b->resize(1200, 100);
    b->show();
    QApplication::processEvents();
    auto* label = b->tabView(1)->findChild<QLabel*>(QStringLiteral("label"));
    ASSERT_TRUE(label != nullptr) << name;
    const QString shown = QString::fromStdString(k.shown);
    const bool fits = QFontMetrics(label->font()).horizontalAdvance(shown) <= widest;
    if (fits) {
      EXPECT_EQ(label->text(), shown) << name;
    } else {
      EXPECT_TRUE(label->text().endsWith(QChar(0x2026))) << name << ": " << label->text().toStdString();
      EXPECT_TRUE(shown.startsWith(label->text().chopped(1))) << name;
    }
    EXPECT_LE(label->width(), widest) << name;
    EXPECT_EQ(label->toolTip(), k.tooltip ? shown : QString()) << name;
  }
}

// A tab's label is a peer's id, from a link a web page opened, or the name the peer's device reports for itself
// (its "hostname", added to the id or standing alone): one that looks like markup shows as the text it is, on its tab,
// in its tooltip and in the drop-down of hidden tabs. It was drawn as rich text: a peer named
// '<img src="/path/of/a/local/file">' put that local picture on the tab, '<h1>Bank</h1>' a heading.
TEST_F(TabBarTest, ALabelThatLooksLikeMarkupShowsAsTheTextItIs) {
  velmora::testing::TempDir dir;
  const std::string picture = (dir.path() / "local.png").string();
  QImage image(60, 60, QImage::Format_ARGB32);
  image.fill(Qt::red);
  ASSERT_TRUE(image.save(QString::fromStdString(picture)));
  const std::string img = "<img src=\"" + picture + "\">";
  struct Case {
    std::string peer;
    std::string hostname;
    bool product;
    std::string shown;
  };
  const Case cases[] = {
      {"123456789", img, false, "123456789@" + img},
      {"123456789", "<h1>Bank</h1>", true, "<h1>Bank</h1>"},
      {"<b>123456789</b>", "", false, "<b>123456789</b>"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.shown);
    const std::string peer_json = nlohmann::json{{"info", {{"hostname", k.hostname}}}}.dump();
    auto c = controller(DesktopTabType::remoteScreen);
    // The peer's tab last, out of view behind 29 others.
    for (int i = 0; i < 30; ++i) c->add(tab(i == 29 ? k.peer : "p" + std::to_string(i)));
    c->jumpTo(0);
    DesktopTabOptions options;
    options.labelGetter = [&](const std::string& id) {
      if (id != k.peer) return id;
      return k.product ? common::product_tab_label(id, "", peer_json, "") : common::upstream_tab_label(id, "", peer_json, {});
    };
    options.maxLabelWidth = 1000;
    auto b = bar(*c, options);
    b->resize(300, 200);
    b->show();
    QApplication::processEvents();
    auto* label = b->tabView(29)->findChild<QLabel*>(QStringLiteral("label"));
    ASSERT_TRUE(label != nullptr);
    EXPECT_EQ(label->text().toStdString(), k.shown);
    // Drawn as text: the size of the same text in a plain label beside it, not of a picture or a heading.
    auto drawn_as_text = [](QLabel* drawn) {
      QLabel beside(drawn->text(), drawn->parentWidget());
      beside.setTextFormat(Qt::PlainText);
      const QSize size = drawn->sizeHint();
      const QSize text = beside.sizeHint();
      EXPECT_EQ(size.width(), text.width());
      EXPECT_EQ(size.height(), text.height()) << "a picture or a heading is taller than its text";
    };
    drawn_as_text(label);
    // The tooltip reads as the text whether Qt takes it for markup or not.
    const QString tip = label->toolTip();
    QTextDocument document;
    document.setHtml(tip);
    EXPECT_EQ((Qt::mightBeRichText(tip) ? document.toPlainText() : tip).toStdString(), k.shown);

    // Out of view, in the drop-down: the item reads "30. " and the label, as text.
    scheduler.advance(std::chrono::milliseconds(200));
    b->updateVisibility();
    ASSERT_TRUE(b->dropDownShown());
    QLabel* item = nullptr;
    for (QAction* action : b->dropDownMenu()->actions()) {
      auto* widget_action = qobject_cast<QWidgetAction*>(action);
      QLabel* l = widget_action ? widget_action->defaultWidget()->findChild<QLabel*>(QStringLiteral("label")) : nullptr;
      if (l != nullptr && l->text().startsWith(QStringLiteral("30. "))) item = l;
    }
    ASSERT_TRUE(item != nullptr);
    EXPECT_EQ(item->text().toStdString(), "30. " + k.shown);
    drawn_as_text(item);
  }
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

// Clicks on the strip as Qt delivers them from the window system (QTest through the window): the second press of
// a pair that Qt takes for a double click arrives as a double-click event, not as a press. Each sequence runs on the
// empty space before the tabs and on the empty part of the list after them.
TEST_F(TabBarTest, ADoubleClickOnTheStripAsTheWindowSystemDeliversItMaximises) {
  struct Case {
    const char* name;
    std::function<void(QWindow*, QPoint)> clicks;
    bool maximised;
  };
  const Case cases[] = {
      {"one click", [](QWindow* w, QPoint at) { QTest::mouseClick(w, Qt::LeftButton, {}, at); }, false},
      {"a double click", [](QWindow* w, QPoint at) { QTest::mouseDClick(w, Qt::LeftButton, {}, at); }, true},
      {"a double click and a click (restored)",
       [](QWindow* w, QPoint at) {
         QTest::mouseDClick(w, Qt::LeftButton, {}, at);
         QTest::mouseClick(w, Qt::LeftButton, {}, at);
       },
       false},
      // Qt pairs no clicks here, but they come within the core's double-click time.
      {"two clicks Qt does not pair",
       [](QWindow* w, QPoint at) {
         QTest::mouseClick(w, Qt::LeftButton, {}, at);
         QTest::mouseClick(w, Qt::LeftButton, {}, at);
       },
       true},
  };
  for (const Case& k : cases) {
    for (const int x : {40, 400}) {
      window = std::make_shared<FakeWindowState>();
      state.setMaximized(false);
      auto c = controller(DesktopTabType::remoteScreen);
      c->add(tab("p"));
      auto b = bar(*c);
      b->resize(600, 100);
      b->show();
      ASSERT_TRUE(b->windowHandle() != nullptr);
      QApplication::processEvents();
      const QPoint at = b->strip()->mapTo(b.get(), QPoint(x, 10));
      ASSERT_FALSE(b->tabView(0)->geometry().contains(b->tabView(0)->parentWidget()->mapFrom(b.get(), at)));
      k.clicks(b->windowHandle(), at);
      QApplication::processEvents();
      EXPECT_EQ(window->maximized, k.maximised) << k.name << " at x " << x;
      EXPECT_EQ(state.isMaximized.get(), k.maximised) << k.name << " at x " << x;
    }
  }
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
  EXPECT_FALSE(b->tabView(0)->findChild<QToolButton*>(QStringLiteral("close"))->icon().isNull());  // its close icon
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

// Closing a window in full screen waits for the window to report that it left, polling every 30 ms, at most 30
// polls, and acts 700 ms after the last poll; a window that never reports it is closed all the same. A session
// window clears the full-screen flag of its state without asking the window again.
TEST_F(TabBarTest, AWindowInFullScreenClosesOnceItLeftItOrAfterThirtyPolls) {
  struct Case {
    DesktopTabType type;
    std::optional<int> polls_still_full;  // polls that still see full screen; none: it never leaves
    int hidden_at_ms;
  };
  const Case cases[] = {
      {DesktopTabType::main, 0, 30 + 700},
      {DesktopTabType::main, 3, 4 * 30 + 700},
      {DesktopTabType::main, std::nullopt, 30 * 30 + 700},
      {DesktopTabType::remoteScreen, 0, 30 + 700},
      {DesktopTabType::remoteScreen, 5, 6 * 30 + 700},
      {DesktopTabType::remoteScreen, std::nullopt, 30 * 30 + 700},
  };
  for (const Case& k : cases) {
    const std::string name = desktopTabTypeText(k.type) + " stuck for " +
                             (k.polls_still_full ? std::to_string(*k.polls_still_full) : std::string("ever"));
    window = std::make_shared<FakeWindowState>();
    globals.currentWindowId = 4;
    globals.currentWindowType = utils::WindowType::RemoteDesktop;
    std::vector<bool> asked_window;
    state.applyFullscreen = [&asked_window](bool on) { asked_window.push_back(on); };
    state.setFullscreen(true, /*procWnd=*/false);
    auto c = controller(k.type);
    c->add(tab("p"));
    auto b = bar(*c);
    window->visible = true;
    window->fullscreen = true;
    auto closing = b->onClose();
    scheduler.run_pending();
    ASSERT_FALSE(closing.is_ready()) << name;
    EXPECT_EQ(window->operations, std::vector<std::string>{"leaveFullscreen"}) << name;
    if (k.type == DesktopTabType::remoteScreen) {
      EXPECT_FALSE(state.fullscreen.get()) << name;
      EXPECT_TRUE(asked_window.empty()) << name;  // the window was asked once, directly
    }
    // The window system takes its time (or forever) to report the window out of full screen.
    window->fullscreen = true;
    int elapsed = 0;
    while (window->visible && elapsed < 5000) {
      if (k.polls_still_full && elapsed == *k.polls_still_full * 30) window->fullscreen = false;
      scheduler.advance(std::chrono::milliseconds(1));
      ++elapsed;
    }
    EXPECT_EQ(elapsed, k.hidden_at_ms) << name;
    scheduler.run_pending();
    EXPECT_TRUE(closing.is_ready()) << name;
    EXPECT_EQ(c->length(), k.type == DesktopTabType::main ? 1 : 0) << name;
    EXPECT_EQ(service.calls_of("hide").size(), k.type == DesktopTabType::main ? 0u : 1u) << name;
    service.calls.clear();
    state.applyFullscreen = nullptr;
  }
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

// Which window events save the window's place: a maximise, its restore, a move and a resize do, of the main window
// and of a sub-window whose id and kind are known; a minimise, focus and blur do not, and a sub-window that does not
// know its id saves nothing. Each save is the geometry's debounced write, seen as its "Saving frame: " line.
TEST_F(TabBarTest, MovingResizingAndMaximisingSaveThePlaceAndMinimisingDoesNot) {
  struct Case {
    const char* name;
    utils::WindowEvent event;
    bool maximised;  // the window's state when the event comes
    bool saves;
  };
  const Case events[] = {
      {"moved", utils::WindowEvent::kMove, false, true},
      {"resized", utils::WindowEvent::kResize, false, true},
      {"maximise", utils::WindowEvent::kMaximize, true, true},
      {"restore from maximise", utils::WindowEvent::kUnmaximize, false, true},
      {"minimise", utils::WindowEvent::kMinimize, false, false},
      {"focus", utils::WindowEvent::kFocus, false, false},
      {"blur", utils::WindowEvent::kBlur, false, false},
  };
  struct Kind {
    DesktopTabType type;
    bool knows_its_id;
  };
  for (const Kind& kind : {Kind{DesktopTabType::main, false}, Kind{DesktopTabType::remoteScreen, true},
                           Kind{DesktopTabType::remoteScreen, false}}) {
    const std::string name = desktopTabTypeText(kind.type) + (kind.knows_its_id ? " with its id" : "");
    window = std::make_shared<FakeWindowState>();
    globals = {};
    if (kind.knows_its_id) {
      globals.currentWindowId = 4;
      globals.currentWindowType = utils::WindowType::RemoteDesktop;
      service.windows[4] = window;
    }
    utils::testing::FixedScreens screens;
    utils::WindowGeometry::Deps gd;
    gd.scheduler = &scheduler;
    gd.impl = [] { return nullptr; };
    gd.manager = manager.get();
    gd.own_window = [this] { return std::make_unique<FakeWindowHandle>(window); };
    gd.screens = &screens;
    gd.state = &state;
    gd.globals = [this]() -> const utils::WindowGlobals& { return globals; };
    gd.log = [this](const std::string& line) { logs.push_back(line); };
    utils::WindowGeometry geometry(std::move(gd));
    auto c = controller(kind.type);
    c->add(tab("p"));
    DesktopTabWindow w;
    w.scheduler = &scheduler;
    w.window = [this] { return std::make_unique<FakeWindowHandle>(window); };
    w.state = &state;
    w.manager = manager.get();
    w.geometry = &geometry;
    w.globals = [this]() -> const utils::WindowGlobals& { return globals; };
    w.log = [this](const std::string& line) { logs.push_back(line); };
    DesktopTab b(*c, std::move(w), {});
    b.show();
    ASSERT_EQ(window->listeners.size(), 1u) << name;
    const bool saves_at_all = kind.type == DesktopTabType::main || kind.knows_its_id;
    int left = 100;
    for (const Case& e : events) {
      logs.clear();
      left += 10;  // a place not saved yet
      window->frame = utils::WindowFrame{static_cast<double>(left), 50, 800, 600};
      window->maximized = e.maximised;
      window->listeners[0](e.event);
      scheduler.run_pending();
      scheduler.advance(std::chrono::milliseconds(1000));
      scheduler.run_pending();
      const auto saved = std::count_if(logs.begin(), logs.end(),
                                       [](const std::string& l) { return l.starts_with("Saving frame: "); });
      EXPECT_EQ(saved, e.saves && saves_at_all ? 1 : 0) << name << ", " << e.name;
    }
    service.windows.erase(4);
  }
}

// Half a second after the bar is first shown it asks its window whether it is maximised and takes the answer into
// the state where they differ; a sub-window writes "isMaximized " and the answer to the debug log, the main,
// manager and installer windows do not.
TEST_F(TabBarTest, HalfASecondAfterTheStartTheStateTakesTheWindowsMaximisedFlag) {
  struct Case {
    DesktopTabType type;
    bool window_maximised;
    bool state_before;
    const char* log_line;  // none for the main-window kinds
  };
  const Case cases[] = {
      {DesktopTabType::main, true, false, nullptr},          {DesktopTabType::cm, false, true, nullptr},
      {DesktopTabType::install, true, true, nullptr},        {DesktopTabType::remoteScreen, true, false, "isMaximized true"},
      {DesktopTabType::fileTransfer, false, true, "isMaximized false"},
      {DesktopTabType::terminal, false, false, "isMaximized false"},
  };
  for (const Case& k : cases) {
    const std::string name = desktopTabTypeText(k.type);
    logs.clear();
    window = std::make_shared<FakeWindowState>();
    window->maximized = k.window_maximised;
    state.setMaximized(k.state_before);
    auto c = controller(k.type);
    auto b = bar(*c);
    scheduler.advance(std::chrono::milliseconds(499));
    scheduler.run_pending();
    EXPECT_EQ(state.isMaximized.get(), k.state_before) << name;
    EXPECT_TRUE(logs.empty()) << name;
    scheduler.advance(std::chrono::milliseconds(1));
    scheduler.run_pending();
    EXPECT_EQ(state.isMaximized.get(), k.window_maximised) << name;
    EXPECT_EQ(logs, k.log_line ? std::vector<std::string>{k.log_line} : std::vector<std::string>{}) << name;
  }
}

TEST_F(TabBarTest, ARestoreFromTheTaskBarClearsTheMinimisedFlag) {
  auto c = controller(DesktopTabType::remoteScreen);
  c->add(tab("p"));
  auto b = bar(*c);
  ASSERT_EQ(window->listeners.size(), 1u);
  struct Case {
    bool maximised;  // how the window went to the task bar and comes back
  };
  for (const Case& k : {Case{false}, Case{true}}) {
    window->maximized = k.maximised;
    state.setMaximized(k.maximised);
    window->listeners[0](utils::WindowEvent::kMinimize);
    ASSERT_TRUE(state.isMinimized);
    window->listeners[0](utils::WindowEvent::kRestore);
    EXPECT_FALSE(state.isMinimized) << k.maximised;
    EXPECT_EQ(state.isMaximized.get(), k.maximised);
  }
}

TEST_F(TabBarTest, APanStartingOnATabStartsItsDragWithTheDisplayedLabelAndMovesNoWindow) {
  auto c = controller(DesktopTabType::remoteScreen);
  c->add(tab("p"));
  c->add(tab("q"));
  std::vector<std::string> drags;
  c->onTabDragStart = [&](const std::string& key, const std::string& label) { drags.push_back(key + "|" + label); };
  DesktopTabOptions options;
  options.labelGetter = [](const std::string& label) { return "alias of " + label; };
  auto b = bar(*c, options);
  b->resize(600, 100);
  b->show();
  QApplication::processEvents();
  QWidget* first = b->tabView(0);
  auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButtons held) {
    QMouseEvent event(type, QPointF(at), first->mapToGlobal(QPointF(at)), Qt::LeftButton, held, Qt::NoModifier);
    QApplication::sendEvent(first, &event);
  };
  // A click, and a press that moves less than the slop: no drag.
  send(QEvent::MouseButtonPress, {5, 5}, Qt::LeftButton);
  send(QEvent::MouseMove, {5 + DesktopTab::kPanSlop, 5}, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, {5 + DesktopTab::kPanSlop, 5}, Qt::NoButton);
  EXPECT_TRUE(drags.empty());
  // A drag: started once, however far it goes.
  send(QEvent::MouseButtonPress, {5, 5}, Qt::LeftButton);
  send(QEvent::MouseMove, {20, 6}, Qt::LeftButton);
  send(QEvent::MouseMove, {60, 30}, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, {60, 30}, Qt::NoButton);
  EXPECT_EQ(drags, std::vector<std::string>{"p|alias of p"});
  EXPECT_EQ(std::count(window->operations.begin(), window->operations.end(), "startDragging"), 0);
}

// A tab is selected by a click, when the button comes up on it; a press that moved past the slop is a drag and
// selects nothing. So a tab dragged out of its window leaves the selection where the removal rules put it: dragging
// the last of p q r away while p is selected keeps p, where a selection on the press had made it q.
TEST_F(TabBarTest, ATabIsSelectedByAClickAndADragSelectsNothing) {
  struct Case {
    const char* name;
    std::vector<QPoint> moves;  // with the button held, from a press at (5, 5)
    QPoint release;
    bool dragged_away;          // the drag moves the tab to another window (its owner removes it)
    std::vector<std::string> keys;
    int selected;
    int taps;
  };
  const int slop = DesktopTab::kPanSlop;
  const Case cases[] = {
      {"click", {}, {5, 5}, false, {"p", "q", "r"}, 2, 1},
      {"a move within the slop", {{5 + slop, 5}}, {5 + slop, 5}, false, {"p", "q", "r"}, 2, 1},
      {"a move past the slop and back", {{20, 6}, {5, 5}}, {5, 5}, false, {"p", "q", "r"}, 0, 0},
      {"a drag released off the tab", {{20, 6}, {-60, 40}}, {-60, 40}, false, {"p", "q", "r"}, 0, 0},
      {"the tab dragged to another window", {{20, 6}, {60, 30}}, {60, 30}, true, {"p", "q"}, 0, 0},
  };
  for (const Case& k : cases) {
    auto c = controller(DesktopTabType::remoteScreen);
    int taps = 0;
    for (const char* key : {"p", "q", "r"}) {
      TabInfo t = tab(key);
      if (std::string(key) == "r") t.onTap = [&taps] { ++taps; };
      c->add(std::move(t));
    }
    c->jumpTo(0);
    if (k.dragged_away) c->onTabDragStart = [&c](const std::string& key, const std::string&) { c->closeBy(key); };
    auto b = bar(*c);
    b->resize(600, 100);
    b->show();
    QApplication::processEvents();
    QPointer<QWidget> last = b->tabView(2);
    ASSERT_TRUE(last) << k.name;
    const QPoint origin = last->mapToGlobal(QPoint(0, 0));
    auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButtons held) {
      if (!last) return;  // the tab went with its drag
      QMouseEvent event(type, QPointF(at), QPointF(origin + at), Qt::LeftButton, held, Qt::NoModifier);
      QApplication::sendEvent(last, &event);
    };
    send(QEvent::MouseButtonPress, {5, 5}, Qt::LeftButton);
    for (QPoint at : k.moves) send(QEvent::MouseMove, at, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, k.release, Qt::NoButton);
    std::vector<std::string> keys;
    for (const TabInfo& t : c->state().tabs) keys.push_back(t.key);
    EXPECT_EQ(keys, k.keys) << k.name;
    EXPECT_EQ(c->state().selected, k.selected) << k.name;
    EXPECT_EQ(taps, k.taps) << k.name;
  }
  // Through the window, as the window system delivers a click: it lands on the tab's label and reaches the tab.
  auto c = controller(DesktopTabType::remoteScreen);
  for (const char* key : {"p", "q", "r"}) c->add(tab(key));
  c->jumpTo(0);
  auto b = bar(*c);
  b->resize(600, 100);
  b->show();
  QApplication::processEvents();
  QWidget* label = b->tabView(1)->findChild<QLabel*>(QStringLiteral("label"));
  ASSERT_TRUE(label != nullptr);
  QTest::mouseClick(b->windowHandle(), Qt::LeftButton, {}, label->mapTo(b.get(), label->rect().center()));
  QApplication::processEvents();
  EXPECT_EQ(c->state().selected, 1);
}

TEST_F(TabBarTest, WithTheTabBarFlagClearTheTabBarAreaTakesNoSpace) {
  for (DesktopTabType type : {DesktopTabType::main, DesktopTabType::remoteScreen}) {
    state.showTabBar.set(true);
    auto c = controller(type);
    auto* page = new QWidget();
    c->add(tab("Home", page));
    c->add(tab("Settings", new QWidget()));
    c->jumpTo(0);
    auto b = bar(*c);
    b->resize(600, 300);
    b->show();
    QApplication::processEvents();
    EXPECT_EQ(b->pages()->mapTo(b.get(), QPoint(0, 0)).y(), 28) << desktopTabTypeText(type);
    state.showTabBar.set(false);
    b->layout()->activate();
    QApplication::processEvents();
    EXPECT_EQ(b->pages()->mapTo(b.get(), QPoint(0, 0)).y(), 0) << desktopTabTypeText(type);
    state.showTabBar.set(true);
    b->layout()->activate();
    QApplication::processEvents();
    EXPECT_EQ(b->pages()->mapTo(b.get(), QPoint(0, 0)).y(), 28) << desktopTabTypeText(type);
  }
}

TEST_F(TabBarTest, ATabsRightClickMenuOpensAboveThePointAloneAndClosesAfterFiveMinutes) {
  auto c = controller(DesktopTabType::remoteScreen);
  c->add(tab("p"));
  c->add(tab("q"));
  std::vector<QPointer<QMenu>> menus;
  DesktopTabOptions options;
  options.tabMenuBuilder = [&](const std::string& key) {
    auto* menu = new QMenu();
    menu->addAction(QString::fromStdString("close " + key));
    menus.emplace_back(menu);
    return menu;
  };
  auto b = bar(*c, options);
  b->resize(400, 100);
  b->move(100, 300);
  b->show();
  QApplication::processEvents();
  auto right_click = [&](int index) {
    QWidget* view = b->tabView(index);
    QMouseEvent down(QEvent::MouseButtonPress, QPointF(5, 5), view->mapToGlobal(QPointF(5, 5)), Qt::RightButton,
                     Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(view, &down);
    return view->mapToGlobal(QPoint(5, 5));
  };
  const QPoint at = right_click(0);
  QApplication::processEvents();
  ASSERT_EQ(menus.size(), 1u);
  ASSERT_TRUE(menus[0] && menus[0]->isVisible());
  EXPECT_EQ(menus[0]->geometry().left(), at.x());
  EXPECT_EQ(menus[0]->geometry().bottom() + 1, at.y());  // its bottom edge at the point
  right_click(1);
  QApplication::processEvents();
  ASSERT_EQ(menus.size(), 2u);
  EXPECT_TRUE(!menus[0] || !menus[0]->isVisible());  // replaced
  ASSERT_TRUE(menus[1] && menus[1]->isVisible());
  scheduler.advance(DesktopTab::kRightMenuLifetime - std::chrono::seconds(1));
  EXPECT_TRUE(menus[1] && menus[1]->isVisible());
  scheduler.advance(std::chrono::seconds(1));
  QApplication::processEvents();
  EXPECT_TRUE(!menus[1] || !menus[1]->isVisible());
}

TEST_F(TabBarTest, TabsAreDrawnInTheStripColoursWithTheirIcons) {
  const common::TabbarTheme theme = common::TabbarTheme::light();
  auto c = controller(DesktopTabType::fileTransfer);
  TabInfo with_icons = tab("a");
  with_icons.selectedIcon = "home";
  with_icons.unselectedIcon = "home_outlined";
  c->add(std::move(with_icons));
  c->add(tab("b"));
  DesktopTabOptions options;
  options.selectedTabBackgroundColor = 0xFF336699;
  options.unSelectedTabBackgroundColor = 0xFF224466;
  options.selectedBorderColor = 0xFFFF0000;
  auto b = bar(*c, options);
  b->resize(600, 100);
  b->show();
  QApplication::processEvents();
  // What is drawn at a point of a tab's empty left padding.
  auto drawn_at = [&](int i, QPoint at) {
    const QImage whole = b->grab().toImage();
    return whole.pixel(b->tabView(i)->mapTo(b.get(), at));
  };
  auto colour = [](QWidget* w, QPalette::ColorRole role) { return w->palette().color(role).rgba(); };
  auto label = [&](int i) { return b->tabView(i)->findChild<QLabel*>(QStringLiteral("label")); };
  auto icon = [&](int i) { return b->tabView(i)->findChild<QLabel*>(QStringLiteral("icon")); };
  struct Expect {
    int selected;
    QRgb background[2];
    QRgb text[2];
  };
  const Expect steps[] = {
      {0, {0xFF336699, 0xFF224466}, {theme.selectedTextColor, theme.unSelectedTextColor}},
      {1, {0xFF224466, 0xFF336699}, {theme.unSelectedTextColor, theme.selectedTextColor}},
  };
  for (const Expect& e : steps) {
    c->jumpTo(e.selected);
    QApplication::processEvents();
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(drawn_at(i, QPoint(3, 3)), e.background[i]) << "tab " << i << " with " << e.selected;
      EXPECT_EQ(colour(label(i), QPalette::WindowText), e.text[i]) << "tab " << i << " with " << e.selected;
    }
    // The icon takes the selected or the other icon colour.
    ASSERT_NE(icon(0), nullptr);
    const QImage drawn = icon(0)->pixmap().toImage();
    ASSERT_FALSE(drawn.isNull());
    const QRgb want = e.selected == 0 ? theme.selectedTabIconColor : theme.unSelectedTabIconColor;
    bool found = false;
    for (int y = 0; y < drawn.height() && !found; ++y) {
      for (int x = 0; x < drawn.width() && !found; ++x) {
        const QRgb p = drawn.pixel(x, y);
        found = qAlpha(p) == 255 && (p & 0xFFFFFF) == (want & 0xFFFFFF);
      }
    }
    EXPECT_TRUE(found) << "icon colour with " << e.selected;
    // The selected tab has the border line at its bottom.
    const int bottom = b->tabView(e.selected)->height() - 1;
    EXPECT_EQ(drawn_at(e.selected, QPoint(3, bottom)), 0xFFFF0000u) << e.selected;
    EXPECT_EQ(drawn_at(1 - e.selected, QPoint(3, bottom)), 0xFF224466u) << e.selected;
  }
  EXPECT_EQ(icon(1), nullptr);  // no icons set: none drawn
  auto* divider = b->tabView(1)->findChild<QFrame*>(QStringLiteral("divider"));
  c->jumpTo(0);
  QApplication::processEvents();
  divider = b->tabView(1)->findChild<QFrame*>(QStringLiteral("divider"));
  ASSERT_NE(divider, nullptr);
  EXPECT_EQ(colour(divider, QPalette::Window), theme.dividerColor);
  EXPECT_EQ(divider->height(), 8);  // inset 10 pixels at the top and the bottom of the 28-pixel tab

  // Without a colour of its own the selected tab takes the theme's (a white veil, here over black).
  auto plain = controller(DesktopTabType::fileTransfer);
  plain->add(tab("x"));
  plain->add(tab("y"));
  auto veiled = bar(*plain);
  veiled->setAutoFillBackground(true);
  QPalette black = veiled->palette();
  black.setColor(QPalette::Window, Qt::black);
  veiled->setPalette(black);
  veiled->resize(600, 100);
  veiled->show();
  QApplication::processEvents();
  const QImage whole = veiled->grab().toImage();
  // The last tab added is the selected one.
  const QRgb selected = whole.pixel(veiled->tabView(1)->mapTo(veiled.get(), QPoint(3, 3)));
  const QRgb other = whole.pixel(veiled->tabView(0)->mapTo(veiled.get(), QPoint(3, 3)));
  EXPECT_NEAR(qRed(selected), qAlpha(theme.selectedTabBackgroundColor), 2);
  EXPECT_EQ(other, 0xFF000000u);  // nothing behind the other tabs
}

TEST_F(TabBarTest, ATabBuilderLaysOutTheIconAndLabelItIsGiven) {
  auto c = controller(DesktopTabType::main);
  TabInfo home = tab("Home");
  home.selectedIcon = "home";
  home.unselectedIcon = "home_outlined";
  c->add(std::move(home));
  c->add(tab("Settings"));
  std::vector<std::string> built;
  DesktopTabOptions options;
  options.selectedTabBackgroundColor = 0x61FFFFFF;
  options.tabBuilder = [&](const std::string& key, QWidget* icon, QWidget* label, TabThemeConf conf) -> QWidget* {
    built.push_back(key + (icon ? "+icon" : "") + ":" + std::to_string(conf.iconSize));
    auto* content = new QLabel(QString::fromStdString("built " + key));
    content->setObjectName(QStringLiteral("built"));
    if (key == "Settings") {
      label->setParent(content);  // placed by the builder
    }
    return content;
  };
  auto b = bar(*c, options);
  b->setAutoFillBackground(true);
  QPalette black = b->palette();
  black.setColor(QPalette::Window, Qt::black);
  b->setPalette(black);
  b->resize(600, 100);
  b->show();
  QApplication::processEvents();
  EXPECT_EQ(built, (std::vector<std::string>{"Home+icon:18", "Settings:18"}));
  ASSERT_NE(b->tabView(0)->findChild<QLabel*>(QStringLiteral("built")), nullptr);
  // What the builder left out is not drawn.
  EXPECT_TRUE(b->tabView(0)->findChild<QLabel*>(QStringLiteral("label"))->isHidden());
  EXPECT_FALSE(b->tabView(1)->findChild<QLabel*>(QStringLiteral("label"))->isHidden());
  const QImage whole = b->grab().toImage();
  // The selected tab's own colour (a veil over black); no colour for the others: nothing drawn behind them.
  EXPECT_NEAR(qRed(whole.pixel(b->tabView(1)->mapTo(b.get(), QPoint(3, 3)))), 0x61, 2);
  EXPECT_EQ(whole.pixel(b->tabView(0)->mapTo(b.get(), QPoint(3, 3))), 0xFF000000u);
}

TEST_F(TabBarTest, ActionIconsShowTheirStateInTheirIconAndHoverColours) {
  const common::TabbarTheme theme = common::TabbarTheme::light();
  struct Case {
    bool tap;
    bool close;
    bool hovered;
    common::Argb icon;
    std::optional<common::Argb> background;
  };
  const Case cases[] = {
      {true, false, false, theme.unSelectedIconColor, std::nullopt},
      {true, false, true, theme.unSelectedIconColor, theme.hoverColor},
      {true, true, true, 0xFFFFFFFF, ActionIcon::kCloseHoverColor},
      {true, true, false, theme.unSelectedIconColor, std::nullopt},
      {false, false, true, ActionIcon::kInertColor, std::nullopt},  // inert: grey, no hover
  };
  for (const Case& c : cases) {
    QWidget holder;
    holder.setAutoFillBackground(true);
    QPalette black = holder.palette();
    black.setColor(QPalette::Window, Qt::black);
    holder.setPalette(black);
    ActionIconOptions options;
    options.symbol = "plus";
    options.isClose = c.close;
    if (c.tap) options.onTap = [] {};
    auto* button = new ActionIcon(options, &holder);
    holder.resize(40, 40);
    holder.show();
    if (c.hovered) {
      QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
      QApplication::sendEvent(button, &enter);
    }
    EXPECT_EQ(button->iconColor(), c.icon) << c.tap << c.close << c.hovered;
    const QRgb corner = holder.grab().toImage().pixel(button->mapTo(&holder, QPoint(1, 1)));
    if (c.background) {
      EXPECT_EQ(qRed(corner), qRed(qRgb(0, 0, 0)) + (qRed(*c.background) * qAlpha(*c.background) + 127) / 255)
          << c.tap << c.close << c.hovered;
    } else {
      EXPECT_EQ(corner, 0xFF000000u) << c.tap << c.close << c.hovered;
    }
  }
}

TEST_F(TabBarTest, ActionIconsRunTheirActionsOnAClickAndTheAddButtonCallsTheMainWindowForward) {
  std::vector<std::string> done;
  ActionIconOptions options;
  options.symbol = "chevronDown";
  options.onTapDown = [&](QPoint at) { done.push_back("down " + std::to_string(at.x() - at.y())); };
  options.onTap = [&] { done.push_back("tap"); };
  ActionIcon button(options);
  button.show();
  auto press = [&](QEvent::Type type, QPoint at) {
    QMouseEvent event(type, QPointF(at), button.mapToGlobal(QPointF(at)), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&button, &event);
  };
  const QPoint global = button.mapToGlobal(QPoint(5, 5));
  press(QEvent::MouseButtonPress, {5, 5});
  press(QEvent::MouseButtonRelease, {5, 5});
  EXPECT_EQ(done, (std::vector<std::string>{"down " + std::to_string(global.x() - global.y()), "tap"}));
  done.clear();
  press(QEvent::MouseButtonPress, {5, 5});
  press(QEvent::MouseButtonRelease, {100, 100});  // released outside: no click
  EXPECT_EQ(done.size(), 1u);

  runtime::TaskSet background;
  ActionIcon* add = makeAddButton([](const std::string& key) { return "T(" + key + ")"; }, *manager, background);
  std::unique_ptr<ActionIcon> owned(add);
  EXPECT_EQ(add->toolTip(), QStringLiteral("T(New Connection)"));
  QMouseEvent down(QEvent::MouseButtonPress, QPointF(3, 3), add->mapToGlobal(QPointF(3, 3)), Qt::LeftButton,
                   Qt::LeftButton, Qt::NoModifier);
  QMouseEvent up(QEvent::MouseButtonRelease, QPointF(3, 3), add->mapToGlobal(QPointF(3, 3)), Qt::LeftButton,
                 Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(add, &down);
  QApplication::sendEvent(add, &up);
  scheduler.run_pending();
  const auto calls = service.calls_of("main_window_on_top");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, utils::kMainWindowId);
  EXPECT_EQ(calls[0].arguments, runtime::Value(std::string()));
}

TEST_F(TabBarTest, TheLastWheelEventOfABurstGlidesTheStrip) {
  auto c = controller(DesktopTabType::remoteScreen);
  for (int i = 0; i < 30; ++i) c->add(tab("p" + std::to_string(i)));
  c->jumpTo(0);
  auto b = bar(*c);
  b->resize(300, 200);
  b->show();
  QApplication::processEvents();
  scheduler.advance(std::chrono::milliseconds(200));  // the selection's own scroll, done
  ASSERT_EQ(b->scrollOffset(), 0);
  auto wheel = [&](int notches) {
    QWheelEvent event(QPointF(50, 10), b->mapToGlobal(QPointF(50, 10)), QPoint(), QPoint(0, -120 * notches),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(b->strip(), &event);
  };
  wheel(1);
  scheduler.advance(std::chrono::milliseconds(30));
  wheel(2);
  scheduler.advance(std::chrono::milliseconds(30));
  wheel(1);
  scheduler.advance(std::chrono::milliseconds(DesktopTab::kScrollDebounceMs - 1));
  QApplication::processEvents();
  EXPECT_EQ(b->scrollOffset(), 0);  // still within the burst
  scheduler.advance(std::chrono::milliseconds(1));
  // 2.5 times the last event's scroll (one notch, 15 degrees), reached after the glide.
  EXPECT_TRUE(velmora::testing_qt::spin_until([&] { return b->scrollOffset() == 37; }, std::chrono::milliseconds(2000)))
      << b->scrollOffset();

  // Selecting the last tab glides it into view, its end at the strip's visible end.
  c->jumpTo(29);
  QApplication::processEvents();
  EXPECT_EQ(b->scrollOffset(), 37);  // not before the controller's delay
  scheduler.advance(DesktopTabController::kJumpDelay);
  QWidget* last = b->tabView(29);
  QWidget* clip = last->parentWidget()->parentWidget();
  EXPECT_TRUE(velmora::testing_qt::spin_until(
      [&] { return last->x() + last->width() - b->scrollOffset() == clip->width(); }, std::chrono::milliseconds(2000)))
      << b->scrollOffset();
}

TEST_F(TabBarTest, TheDropDownListsTheHiddenTabsByPositionAndClosesThemFromTheirItems) {
  auto c = controller(DesktopTabType::remoteScreen);
  std::vector<std::string> closed;
  for (int i = 0; i < 30; ++i) {
    TabInfo t = tab("p" + std::to_string(i));
    if (i % 2 == 1) t.closeHandler = [&closed, i] { closed.push_back("p" + std::to_string(i)); };
    c->add(std::move(t));
  }
  c->jumpTo(0);
  auto b = bar(*c);
  b->resize(300, 200);
  b->show();
  QApplication::processEvents();
  scheduler.advance(std::chrono::milliseconds(200));
  b->updateVisibility();
  ASSERT_TRUE(b->dropDownShown());
  QMenu* menu = b->dropDownMenu();
  std::vector<QWidget*> items;
  for (QAction* action : menu->actions()) {
    if (auto* widget_action = qobject_cast<QWidgetAction*>(action)) items.push_back(widget_action->defaultWidget());
  }
  ASSERT_FALSE(items.empty());
  ASSERT_LT(items.size(), 30u);  // the tabs in view are not listed
  // The last tab is out of view: its item says where it stands among all tabs.
  QWidget* last = items.back();
  EXPECT_EQ(last->findChild<QLabel*>(QStringLiteral("label"))->text(), QStringLiteral("30. p29"));
  EXPECT_EQ(last->height(), 32);
  auto* close = last->findChild<ActionIcon*>(QStringLiteral("close"));
  ASSERT_NE(close, nullptr);  // p29 has a close handler
  EXPECT_FALSE(close->isVisibleTo(last));
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(last, &enter);
  EXPECT_TRUE(close->isVisibleTo(last));
  auto click = [](QWidget* w) {
    QMouseEvent down(QEvent::MouseButtonPress, QPointF(3, 3), w->mapToGlobal(QPointF(3, 3)), Qt::LeftButton,
                     Qt::LeftButton, Qt::NoModifier);
    QMouseEvent up(QEvent::MouseButtonRelease, QPointF(3, 3), w->mapToGlobal(QPointF(3, 3)), Qt::LeftButton,
                   Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &down);
    QApplication::sendEvent(w, &up);
  };
  click(close);
  EXPECT_EQ(closed, std::vector<std::string>{"p29"});
  EXPECT_EQ(c->length(), 30);  // the owner removes the tab, not the menu

  // An item of a tab without a close handler has no close icon; clicking the item selects its tab.
  QMenu* again = b->dropDownMenu();
  QWidget* even = nullptr;
  for (QAction* action : again->actions()) {
    QWidget* w = qobject_cast<QWidgetAction*>(action)->defaultWidget();
    if (w->findChild<QLabel*>(QStringLiteral("label"))->text() == QStringLiteral("29. p28")) even = w;
  }
  ASSERT_NE(even, nullptr);
  EXPECT_EQ(even->findChild<ActionIcon*>(QStringLiteral("close")), nullptr);
  click(even);
  EXPECT_EQ(c->state().selected, 28);

  // Through the open menu's window, as the window system delivers a click: the item's tab is selected and the menu
  // goes.
  c->jumpTo(0);
  QApplication::processEvents();
  QPointer<QMenu> shown = b->dropDownMenu();
  shown->popup(b->mapToGlobal(QPoint(10, 30)));
  QApplication::processEvents();
  ASSERT_TRUE(shown->isVisible() && shown->windowHandle() != nullptr);
  QWidget* target = nullptr;
  for (QAction* action : shown->actions()) {
    QWidget* w = qobject_cast<QWidgetAction*>(action)->defaultWidget();
    if (w->findChild<QLabel*>(QStringLiteral("label"))->text() == QStringLiteral("29. p28")) target = w;
  }
  ASSERT_NE(target, nullptr);
  QTest::mouseClick(shown->windowHandle(), Qt::LeftButton, {}, target->mapTo(shown.data(), QPoint(20, 16)));
  QApplication::processEvents();
  EXPECT_EQ(c->state().selected, 28);
  EXPECT_TRUE(!shown || !shown->isVisible());
}

TEST_F(TabBarTest, AHoveredTabStaysHoveredWhenTheStripIsRebuilt) {
  auto c = controller(DesktopTabType::fileTransfer);
  for (const char* k : {"a", "b"}) {
    TabInfo t = tab(k);
    t.closable = true;
    c->add(std::move(t));
  }
  auto b = bar(*c);
  QWidget* before = b->tabView(1);
  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
  QApplication::sendEvent(before, &enter);
  TabInfo third = tab("c");
  third.closable = true;
  c->add(std::move(third));  // a new list of tabs: every tab view is made anew
  QWidget* after = b->tabView(1);
  ASSERT_NE(after, before);
  auto* close = after->findChild<QToolButton*>(QStringLiteral("close"));
  ASSERT_NE(close, nullptr);
  EXPECT_TRUE(close->isVisibleTo(after));
  EXPECT_EQ(b->tabView(0)->findChild<QToolButton*>(QStringLiteral("close")), nullptr);  // never hovered
}

// An overlay that only keeps what is shown on it.
class ShownDialogs final : public common::OverlayTarget {
 public:
  void insert(common::DialogEntry&) override {}
  void remove(common::DialogEntry&) override {}
  void rebuild(common::DialogEntry&) override {}
  bool dark() const override { return false; }
};

// Every way the close confirmation ends: only a submit (its filled button or Enter) confirms, and only a submit
// stores the box (the default value for a ticked box, "N" for an unticked one, as the caller turns it into the
// option); Cancel, Esc and a dismissal of every dialog of the window (a request of the core) answer false and store
// nothing.
TEST(CloseConfirmDialogTest, OnlyASubmitConfirmsAndStoresTheBox) {
  struct Case {
    const char* name;
    bool untick;
    std::function<void(common::DialogEntry&, common::OverlayDialogManager&)> end;
    bool confirmed;
    std::optional<bool> stored;  // the choice handed to the store; none when nothing was stored
  };
  auto press = [](const char* label) {
    return [label](common::DialogEntry& entry, common::OverlayDialogManager&) {
      const common::ButtonNode* button = common::find_button(entry.body(), label);
      ASSERT_NE(button, nullptr) << label;
      auto pressed = button->on_pressed;
      pressed();
    };
  };
  auto key = [](int k) {
    return [k](common::DialogEntry& entry, common::OverlayDialogManager&) { EXPECT_TRUE(entry.key_event(k, true)); };
  };
  const Case cases[] = {
      {"Cancel", false, press("Cancel"), false, std::nullopt},
      {"Esc", false, key(common::kKeyEscape), false, std::nullopt},
      {"Cancel after unticking", true, press("Cancel"), false, std::nullopt},
      {"dismissed by the core", false,
       [](common::DialogEntry&, common::OverlayDialogManager& dialogs) { dialogs.dismissAll(); }, false, std::nullopt},
      {"disconnect", false, press("断开连接"), true, true},
      {"Enter", false, key(common::kKeyEnter), true, true},
      {"keypad Enter after unticking", true, key(common::kKeyKeypadEnter), true, false},
      {"disconnect after unticking", true, press("断开连接"), true, false},
  };
  for (const Case& c : cases) {
    runtime::ManualScheduler scheduler;
    common::BackNavigation back;
    common::OverlayDialogManager dialogs(scheduler, back);
    ShownDialogs overlay;
    dialogs.keyState().setOverlay(&overlay);
    std::vector<bool> stored;
    CloseConfirmDeps deps;
    deps.translate = [](const std::string& text) { return text; };
    deps.store_choice = [&stored](bool ask_again) { stored.push_back(ask_again); };
    auto asked = closeConfirmDialog(dialogs, std::move(deps));
    scheduler.run_pending();
    common::DialogEntry* entry = dialogs.entry(kCloseConfirmDialogTag);
    ASSERT_NE(entry, nullptr) << c.name;
    if (c.untick) {
      // Ticking rebuilds the dialog at once: take the callback out of the walk first.
      std::function<void(std::optional<bool>)> untick;
      common::visit_nodes(entry->body(), [&](const common::Node& node) {
        if (const auto* box = std::get_if<common::CheckboxNode>(&node.v)) untick = box->on_changed;
      });
      ASSERT_TRUE(untick) << c.name;
      untick(false);
      entry = dialogs.entry(kCloseConfirmDialogTag);
      ASSERT_NE(entry, nullptr) << c.name;
    }
    c.end(*entry, dialogs);
    scheduler.run_pending();
    ASSERT_TRUE(asked.is_ready()) << c.name;
    EXPECT_EQ(asked.result(), c.confirmed) << c.name;
    EXPECT_EQ(stored, c.stored ? std::vector<bool>{*c.stored} : std::vector<bool>{}) << c.name;
    EXPECT_EQ(dialogs.entry(kCloseConfirmDialogTag), nullptr) << c.name;
  }
}

// The confirm button of the close-all dialog as the window draws it: every character of its label "断开连接" comes
// from a font that has a glyph for it (Qt's fallback from the button's own font), not the empty box drawn for a
// character that no installed font covers, as on a machine without a CJK font.
TEST(CloseConfirmDialogTest, TheConfirmButtonsChineseLabelIsDrawnWithRealGlyphs) {
  velmora::testing_qt::qt_app();
  runtime::ManualScheduler scheduler;
  common::BackNavigation back;
  common::OverlayDialogManager dialogs(scheduler, back);
  QWidget host;
  host.resize(800, 600);
  common::views::QtOverlay::Look look;
  look.theme = []() -> const common::ThemeData& { return common::MyTheme::lightTheme(); };
  auto* overlay = new common::views::QtOverlay(&host, look);
  dialogs.keyState().setOverlay(overlay);
  host.show();
  CloseConfirmDeps deps;
  deps.translate = [](const std::string& text) { return text; };
  auto asked = closeConfirmDialog(dialogs, std::move(deps));
  scheduler.run_pending();
  velmora::testing_qt::spin_turns();
  common::DialogEntry* entry = dialogs.entry(kCloseConfirmDialogTag);
  ASSERT_NE(entry, nullptr);
  const QString label = QStringLiteral("断开连接");
  QPushButton* confirm = nullptr;
  for (QPushButton* b : overlay->layerOf(*entry)->findChildren<QPushButton*>()) {
    if (b->text() == label) confirm = b;
  }
  ASSERT_NE(confirm, nullptr) << "no button reads 断开连接";
  QTextLayout layout(confirm->text(), confirm->font());
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  std::set<char32_t> drawn;
  for (const QGlyphRun& run : layout.glyphRuns()) {
    const QRawFont font = run.rawFont();
    for (const quint32 glyph : run.glyphIndexes()) {
      EXPECT_NE(glyph, 0u) << "the missing-glyph box of " << font.familyName().toStdString();
      EXPECT_FALSE(font.pathForGlyph(glyph).isEmpty()) << "an empty glyph of " << font.familyName().toStdString();
    }
    for (const char32_t c : label.toStdU32String()) {
      if (font.supportsCharacter(c)) drawn.insert(c);
    }
  }
  for (const char32_t c : label.toStdU32String()) {
    EXPECT_TRUE(drawn.contains(c)) << "U+" << std::hex << static_cast<std::uint32_t>(c)
                                   << " has no font (install a CJK font: Debian's fonts-noto-cjk)";
  }
  dialogs.dismissAll();
  scheduler.run_pending();
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
