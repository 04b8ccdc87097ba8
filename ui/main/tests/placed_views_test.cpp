// The shared small views where the app's windows show them, against the stand-in core: the connection manager's
// page without clients (app icon, title bar, "Waiting", its remote-input block and the re-check when the app comes
// back to the foreground, the end of the process on closing), and the main window's settings page (its theme radio
// rows and its own block's re-check on coming back).

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QRadioButton>

#include "velmora/testing/temp_dir.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"
#include "velmora/ui/common/views/small_views.hpp"
#include "velmora/ui/consts/consts.hpp"
#include "velmora/ui/desktop/pages/connection_manager_page.hpp"
#include "velmora/ui/desktop/pages/desktop_setting_page.hpp"
#include "velmora/ui/desktop/pages/desktop_tab_page.hpp"
#include "velmora/ui/main/launcher.hpp"
#include "velmora/ui/main/stand_in_neighbours.hpp"

namespace velmora::ui::main {

namespace ui_engine = velmora::platform::ui_engine;

namespace {

using desktop::pages::ConnectionManagerPage;
using nlohmann::json;
using ui_engine::EngineView;
using ui_engine::ManagedWindow;
using velmora::testing_qt::qt_app;
using velmora::testing_qt::spin_until;

class PlacedViewsPlatform final : public models::PlatformInfo {
 public:
  velmora::Result<std::string, std::string> documents_dir() override { return std::string("/tmp/velmora-docs"); }
  std::string computer_name() override { return "test-host"; }
  std::optional<std::string> system_guid() override { return std::string("GUID-3"); }
  std::string locale_name() override { return "en_US"; }
};

template <class T>
T* child_of_type(QObject* root) {
  if (auto* self = dynamic_cast<T*>(root)) return self;
  for (QObject* child : root->findChildren<QObject*>()) {
    if (auto* found = dynamic_cast<T*>(child)) return found;
  }
  return nullptr;
}

void click(QWidget* widget) {
  const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
  QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(widget, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(widget, &release);
}

class PlacedViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_app();
    QApplication::setQuitOnLastWindowClosed(false);
    bridge::testing::load_stand_in_core();
    backdoor = std::make_unique<bridge::testing::Backdoor>();
    backdoor->parlane_test_reset();
  }
  void TearDown() override {
    window.reset();
    backdoor->parlane_test_flush(5000);
  }
  void launch(const std::vector<std::string>& args) {
    window = std::make_unique<ManagedWindow>();
    window->setCentralWidget(view = new EngineView([](EngineView&, const std::vector<std::string>&) {}, {}, window.get()));
    view->registrar("window_manager").add_plugin(std::make_shared<ui_engine::WindowManagerPlugin>(*view));
    view->messenger().set_handler(runtime::MessengerEnd::kHost, consts::kHostChannelName,
                                  [this](const runtime::MethodCall& call, runtime::ReplySink reply) {
                                    if (call.method == "terminate") ++terminates;
                                    reply.success();
                                  });
    LauncherEnvironment env = default_launcher_environment();
    env.exit_process = [](int) {};
    env.log = [this](const std::string& line) { logs.push_back(line); };
    env.platform_info = std::make_shared<PlacedViewsPlatform>();
    launcher = &view->ui().make_global<Launcher>(*view, std::move(env));
    launcher->main(args);
    ASSERT_TRUE(settle_until([&] { return launcher->root() != nullptr && launcher->root()->home() != nullptr; }));
  }
  // Every remote-input check begun so far has ended (each reads the mouse time once, 120 ms after it began), so a
  // scripted answer reaches the next one.
  bool block_checks_done() {
    QElapsedTimer quiet;
    quiet.start();
    return settle_until([&] {
      return quiet.elapsed() > 300 &&
             backdoor->calls_of("main_get_mouse_time").size() == backdoor->calls_of("main_check_mouse_time").size();
    });
  }
  bool settle_until(const std::function<bool()>& done) {
    return spin_until([&] {
      backdoor->parlane_test_flush(20);
      return done();
    }, std::chrono::milliseconds(8000));
  }

  velmora::testing::TempHome home;
  std::unique_ptr<bridge::testing::Backdoor> backdoor;
  std::unique_ptr<ManagedWindow> window;
  EngineView* view = nullptr;
  Launcher* launcher = nullptr;
  int terminates = 0;
  std::vector<std::string> logs;
};

TEST_F(PlacedViewsTest, TheManagerWithoutClientsShowsItsBarAndWaitsAndClosingEndsTheProcessOnce) {
  launch({"--cm"});
  auto* page = dynamic_cast<ConnectionManagerPage*>(launcher->root()->home());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->titleBar()->height(), 28);
  auto* icon = page->findChild<QLabel*>(QStringLiteral("cmAppIcon"));
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->size(), QSize(30, 30));
  EXPECT_EQ(icon->pixmap().deviceIndependentSize().toSize(), QSize(30, 30));
  EXPECT_FALSE(icon->pixmap().toImage().pixelColor(15, 15).alpha() == 0) << "the app icon is drawn";
  auto* waiting = page->findChild<QLabel*>(QStringLiteral("cmWaiting"));
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ(waiting->text(), QStringLiteral("Waiting"));
  // Remote changes are not allowed by default: the card area is a block without dimming.
  ASSERT_NE(page->cardBlock(), nullptr);
  EXPECT_TRUE(page->cardBlock()->isAncestorOf(waiting));

  // The window system's close, then the bar's close button: the process is asked to end once.
  window->close();
  ASSERT_TRUE(settle_until([&] { return terminates == 1; }));
  click(page->findChild<QWidget*>(QStringLiteral("cmCloseButton")));
  for (int i = 0; i < 5; ++i) backdoor->parlane_test_flush(20), QApplication::processEvents();
  EXPECT_EQ(terminates, 1);
}

TEST_F(PlacedViewsTest, TheManagersBlockIsCheckedAgainWhenTheAppComesBackUnlessRemoteChangesAreAllowed) {
  launch({"--cm"});
  auto* page = dynamic_cast<ConnectionManagerPage*>(launcher->root()->home());
  ASSERT_NE(page, nullptr);
  auto* watcher = child_of_type<common::views::ResumeWatcher>(page);
  ASSERT_NE(watcher, nullptr);
  // A remote mouse input newer than the check: coming back to the foreground blocks the card area; no permission is
  // asked (the manager's check has none).
  // The platform may already have made the app active once when the window was shown: that check ends first (each
  // check reads the mouse time once, 120 ms after it began), and the count starts from here.
  ASSERT_TRUE(block_checks_done());
  const std::size_t checks = backdoor->calls_of("main_check_mouse_time").size();
  backdoor->script("main_get_mouse_time", json{{"result", 1e15}, {"times", 1}});
  watcher->stateChanged(Qt::ApplicationInactive);
  watcher->stateChanged(Qt::ApplicationActive);
  ASSERT_TRUE(settle_until([&] { return page->cardBlocked().get(); }));
  EXPECT_TRUE(page->cardBlock()->findChild<QWidget*>(QStringLiteral("remoteBlockShield"))->isVisibleTo(page));
  EXPECT_EQ(backdoor->calls_of("main_check_mouse_time").size(), checks + 1);
  EXPECT_TRUE(backdoor->calls_of("main_get_common_sync").empty());
  // Staying active is no coming back.
  watcher->stateChanged(Qt::ApplicationActive);
  for (int i = 0; i < 5; ++i) backdoor->parlane_test_flush(20), QApplication::processEvents();
  EXPECT_EQ(backdoor->calls_of("main_check_mouse_time").size(), checks + 1);

  // With remote changes allowed the card area is not wrapped and nothing is checked.
  auto stored = launcher->bind()->mainSetLocalOption("allow-remote-cm-modification", "Y");
  ASSERT_TRUE(settle_until([&] { return stored.is_ready(); }));
  ConnectionManagerPage::Deps deps;
  deps.core = launcher->bind();
  deps.scheduler = &launcher->scheduler();
  ConnectionManagerPage allowed(std::move(deps));
  EXPECT_EQ(allowed.cardBlock(), nullptr);
  EXPECT_EQ(child_of_type<common::views::ResumeWatcher>(&allowed), nullptr);
  EXPECT_NE(allowed.findChild<QLabel*>(QStringLiteral("cmWaiting")), nullptr);
  auto cleared = launcher->bind()->mainSetLocalOption("allow-remote-cm-modification", "");
  ASSERT_TRUE(settle_until([&] { return cleared.is_ready(); }));
}

TEST_F(PlacedViewsTest, TheSettingsPagesThemeRowsChooseTheModeAndItsBlockIsCheckedOnComingBack) {
  launch({});
  // A signed-in account whose avatar is a picture given inline.
  QImage red(8, 8, QImage::Format_ARGB32);
  red.fill(Qt::red);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  red.save(&buffer, "PNG");
  const std::string avatar = "data:image/png;base64," + png.toBase64().toStdString();
  auto stored = launcher->bind()->mainSetLocalOption(
      "user_info", json{{"name", "ada"}, {"display_name", "Ada L"}, {"avatar", avatar}}.dump());
  ASSERT_TRUE(settle_until([&] { return stored.is_ready(); }));
  auto opener = view->ui().registry().find<desktop::pages::SettingsTabOpener>();
  ASSERT_TRUE(opener);
  opener->open("general");
  desktop::pages::DesktopSettingPage* settings = nullptr;
  ASSERT_TRUE(settle_until([&] {
    return (settings = child_of_type<desktop::pages::DesktopSettingPage>(view)) != nullptr;
  }));
  auto radio_of = [&](const char* mode) {
    // Rows drawn before the last choice may wait for their deletion, hidden.
    for (QWidget* row : settings->findChildren<QWidget*>(QStringLiteral("themeRadio_") + mode)) {
      if (row->isVisibleTo(settings)) return row->findChild<QRadioButton*>();
    }
    return static_cast<QRadioButton*>(nullptr);
  };
  QWidget* account_box = settings->findChild<QWidget*>(QStringLiteral("accountBox"));
  ASSERT_NE(account_box, nullptr);
  QWidget* picture = account_box->findChild<QWidget*>(QStringLiteral("accountAvatar"));
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->size(), QSize(44, 44));
  EXPECT_EQ(account_box->findChild<QLabel*>(QStringLiteral("accountHandle"))->text(), QStringLiteral("@ada"));
  ASSERT_NE(radio_of("system"), nullptr);
  EXPECT_TRUE(radio_of("system")->isChecked()) << "no theme stored: the system's";
  EXPECT_FALSE(radio_of("dark")->isChecked());
  radio_of("dark")->click();
  ASSERT_TRUE(settle_until([&] { return launcher->bind()->mainGetLocalOption("theme").value_or("") == "dark"; }));
  ASSERT_TRUE(settle_until([&] { return radio_of("dark") != nullptr && radio_of("dark")->isChecked(); }));
  EXPECT_FALSE(radio_of("system")->isChecked());

  // The page's block: the core says the controller may not change settings and a remote mouse moved just now.
  auto* block = child_of_type<common::views::RemoteBlock>(view);
  ASSERT_NE(block, nullptr);
  // The block's own watcher (the cards inside the page have watchers of their own).
  common::views::ResumeWatcher* watcher = nullptr;
  for (QObject* child : block->children()) {
    if (auto* w = dynamic_cast<common::views::ResumeWatcher*>(child)) watcher = w;
  }
  ASSERT_NE(watcher, nullptr);
  ASSERT_TRUE(block_checks_done());
  backdoor->script("main_get_common_sync", json{{"result", "false"}, {"times", 1}});
  backdoor->script("main_get_mouse_time", json{{"result", 1e15}, {"times", 1}});
  watcher->stateChanged(Qt::ApplicationHidden);
  watcher->stateChanged(Qt::ApplicationActive);
  ASSERT_TRUE(settle_until([&] { return block->shield()->isVisibleTo(block); }));
}

}  // namespace
}  // namespace velmora::ui::main
