// The launch modes against the stand-in core, in real engine views and windows (offscreen).

#include "velmora/ui/main/launcher.hpp"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QScreen>
#include <QPushButton>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QLayout>

#include <algorithm>
#include <set>
#include <vector>

#include "velmora/platform/ui_engine/multi_window.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"
#include "velmora/ui/common/views/small_control_views.hpp"
#include "velmora/ui/common/views/small_views.hpp"
#include "velmora/ui/main/stand_in_neighbours.hpp"

#include "fake_platform.hpp"

namespace velmora::ui::main {

namespace ui_engine = velmora::platform::ui_engine;

namespace {

using common::Brightness;
using common::SystemBrightness;
using common::ThemeMode;
using runtime::Task;
using runtime::Value;
using ui_engine::EngineView;
using ui_engine::ManagedWindow;
using ui_engine::MultiWindowHost;
using ui_engine::TitleBarStyle;
using ui_engine::WindowId;
using ui_engine::WindowManagerPlugin;
using ui_engine::WindowOptions;
using velmora::testing_qt::qt_app;
using velmora::testing_qt::spin_until;

using bridge::testing::Backdoor;
using nlohmann::json;

using testing::FakePlatform;

class FixedBrightness final : public SystemBrightness {
 public:
  Brightness brightness() const override { return value; }
  Brightness value = Brightness::light;
};

// One window of the app: its engine, the window manager (main-window kinds) and its launcher.
struct Window {
  std::unique_ptr<ManagedWindow> window = std::make_unique<ManagedWindow>();
  EngineView* view = nullptr;
  Launcher* launcher = nullptr;
  StandInNeighbours* neighbours = nullptr;
};

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_app();
    bridge::testing::load_stand_in_core();
    backdoor = std::make_unique<Backdoor>();
    backdoor->parlane_test_reset();
  }
  void TearDown() override {
    host.reset();
    windows.clear();
    backdoor->parlane_test_flush(5000);
  }

  LauncherEnvironment environment() {
    LauncherEnvironment env = default_launcher_environment();
    // The launch modes alone: the shell's parts are tested with their own helpers.
    env.make_neighbours = [this](Launcher& launcher) -> std::shared_ptr<ShellNeighbours> {
      auto made = make_stand_in_neighbours(launcher);
      last_neighbours = made.get();
      return made;
    };
    env.exit_process = [this](int code) { exit_codes.push_back(code); };
    env.log = [this](const std::string& line) { logs.push_back(line); };
    env.platform_info = std::make_shared<FakePlatform>();
    env.brightness = brightness;
    return env;
  }

  // A process main window (main, manager or installer) with the window-manager plug-in.
  Window& main_kind_window(const std::vector<std::string>& args) {
    Window& w = windows.emplace_back();
    w.view = new EngineView([](EngineView&, const std::vector<std::string>&) {}, {}, w.window.get());
    w.window->setCentralWidget(w.view);
    w.view->registrar("window_manager").add_plugin(std::make_shared<WindowManagerPlugin>(*w.view));
    host = std::make_unique<MultiWindowHost>([this](EngineView& view, const std::vector<std::string>& a) {
      start_sub_window(view, a);
    });
    host->attach_main_window(*w.window, *w.view);
    w.launcher = &w.view->ui().make_global<Launcher>(*w.view, environment());
    w.neighbours = last_neighbours;
    w.launcher->main(args);
    return w;
  }

  void start_sub_window(EngineView& view, const std::vector<std::string>& args) {
    Window& w = sub_windows.emplace_back(Window{nullptr, &view, nullptr, nullptr});
    w.launcher = &view.ui().make_global<Launcher>(view, environment());
    w.neighbours = last_neighbours;
    w.launcher->main(args);
  }

  bool called(const std::string& fn) {
    auto names = backdoor->call_names();
    return std::find(names.begin(), names.end(), fn) != names.end();
  }
  void settle(int turns = 30) {
    for (int i = 0; i < turns; ++i) {
      backdoor->parlane_test_flush(2000);
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
  }

  // Session windows run their sessions against the core, which keeps their peers under HOME: the test's own.
  velmora::testing::TempHome home;
  std::unique_ptr<Backdoor> backdoor;
  std::shared_ptr<FixedBrightness> brightness = std::make_shared<FixedBrightness>();
  std::list<Window> windows;
  std::list<Window> sub_windows;
  std::unique_ptr<MultiWindowHost> host;
  StandInNeighbours* last_neighbours = nullptr;
  std::vector<int> exit_codes;
  std::vector<std::string> logs;
};

TEST_F(LauncherTest, MainWindowBindsTheCoreThenShowsItselfWithItsOptions) {
  backdoor->parlane_test_set_buildin_option("main-window-always-on-top", "Y");
  Window& w = main_kind_window({});
  ASSERT_TRUE(spin_until([&] {
    backdoor->parlane_test_flush(100);
    return w.window->isVisible() && w.window->windowOpacity() == 1.0 && !w.neighbours->shown_windows.empty();
  }));
  const WindowGlobals& g = w.launcher->globals();
  EXPECT_EQ(g.currentDesktopType, DesktopType::main);
  EXPECT_FALSE(g.currentWindowId.has_value());
  EXPECT_TRUE(w.window->always_on_top());
  EXPECT_TRUE(w.window->prevent_close());
  EXPECT_FALSE(w.window->movable());
  EXPECT_TRUE(w.window->resizable());
  EXPECT_EQ(w.window->windowTitle(), QStringLiteral("Velmora"));
  {
    // No saved position: centred on the primary screen (it stayed at 0,0).
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const QPoint centre = w.window->frameGeometry().center();
    EXPECT_LE((centre - screen.center()).manhattanLength(), 4)
        << centre.x() << "," << centre.y() << " on " << screen.width() << "x" << screen.height();
  }
  EXPECT_FALSE(w.window->background().has_value());  // the main window keeps its background
  EXPECT_EQ(w.neighbours->shown_windows, (std::set<std::int64_t>{0}));
  EXPECT_EQ(w.neighbours->global_ffi_created, 1);
  EXPECT_EQ(w.neighbours->service_starts, 1);
  ASSERT_NE(w.launcher->root(), nullptr);
  // The product build without an installed app shows the product installer's slot.
  EXPECT_EQ(w.launcher->root()->home()->objectName(), QStringLiteral("VelmoraInstaller"));
  // Drawn with the product kit: the sidebar's brand block beside the page heading.
  EXPECT_NE(w.launcher->root()->home()->findChild<QWidget*>(QStringLiteral("brandLockup")), nullptr);
  EXPECT_NE(w.launcher->root()->home()->findChild<QWidget*>(QStringLiteral("pageHeading")), nullptr);
  // The screen's name once, in the heading, and its card saying that the screen is not built (it repeated the name).
  std::vector<QString> texts;
  for (const QLabel* label : w.launcher->root()->home()->findChildren<QLabel*>()) texts.push_back(label->text());
  EXPECT_EQ(std::count(texts.begin(), texts.end(), QStringLiteral("VelmoraInstaller")), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), QStringLiteral("Not built yet")), 1);
  EXPECT_TRUE(w.launcher->root()->drawn_theme().velmoraIconTheme);
  // The core is bound before the connection status is awaited.
  auto names = backdoor->call_names();
  auto at = [&](const std::string& fn) { return std::find(names.begin(), names.end(), fn) - names.begin(); };
  EXPECT_LT(at("main_init"), at("main_check_connect_status"));
  EXPECT_LT(at("main_check_connect_status"), at("main_get_buildin_option"));
  // The update address is asked for after a second.
  EXPECT_TRUE(spin_until([&] {
    backdoor->parlane_test_flush(100);
    return called("main_get_software_update_url");
  }, std::chrono::seconds(3)));
}

TEST_F(LauncherTest, TheInstalledProductsHomeListsThisComputersAddressesWithCopyButtons) {
  backdoor->script("main_is_installed", json{{"result", true}});
  Window& w = main_kind_window({});
  ASSERT_TRUE(spin_until([&] {
    backdoor->parlane_test_flush(100);
    return w.launcher->root() != nullptr && w.launcher->root()->home() != nullptr;
  }));
  QWidget* page = w.launcher->root()->home();
  EXPECT_EQ(page->objectName(), QStringLiteral("VelmoraHome"));
  QWidget* overview = page->findChild<QWidget*>(QStringLiteral("VelmoraComputerOverview"));
  ASSERT_NE(overview, nullptr);
  // The stand-in core's record: the host's name and the loopback address.
  auto* chip = overview->findChild<QPushButton*>(QStringLiteral("copyChip"));
  ASSERT_NE(chip, nullptr);
  EXPECT_EQ(chip->text(), QStringLiteral("127.0.0.1"));
  QGuiApplication::clipboard()->clear();
  chip->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("127.0.0.1"));
  auto notices = [&] { return page->window()->findChildren<QWidget*>(QStringLiteral("velmoraCopyNotice")).size(); };
  EXPECT_EQ(notices(), 1);
  chip->click();
  QApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(notices(), 1) << "a second copy replaces the notice";
}

TEST_F(LauncherTest, ACustomClientAsksForNoUpdateAndAnotherAppNameShowsTheUpstreamHome) {
  backdoor->script("is_custom_client", json{{"result", true}});
  backdoor->parlane_test_set_app_name("Parlane");
  Window& w = main_kind_window({});
  ASSERT_TRUE(spin_until([&] {
    backdoor->parlane_test_flush(100);
    return w.window->isVisible() && w.launcher->root() != nullptr;
  }));
  EXPECT_EQ(w.launcher->root()->home()->objectName(), QStringLiteral("DesktopHomePage"));
  EXPECT_FALSE(w.launcher->root()->drawn_theme().velmoraIconTheme);
  // The home page's left pane: no custom logo in this build (no logo asset), the preset-password check that finds
  // no preset password, the help cards and the powered-by line at its foot.
  QWidget* pane = w.launcher->root()->home()->findChild<QWidget*>(QStringLiteral("leftPane"));
  ASSERT_NE(pane, nullptr);
  // The panes apart by a line, and the peer tabs under one (this launcher has no status strip, so no line for it).
  EXPECT_EQ(w.launcher->root()->home()->findChild<QFrame*>(QStringLiteral("statusDivider")), nullptr);
  for (const char* line : {"paneDivider", "peersDivider"}) {
    EXPECT_NE(w.launcher->root()->home()->findChild<QFrame*>(QString::fromLatin1(line)), nullptr) << line;
  }
  // (Found by name: these views have no meta-object of their own for findChild's cast.)
  auto* logo = dynamic_cast<common::views::CustomLogo*>(pane->findChild<QWidget*>(QStringLiteral("customLogo")));
  ASSERT_NE(logo, nullptr);
  EXPECT_TRUE(logo->picture()->pixmap().isNull());
  auto* powered = pane->findChild<QLabel*>(QStringLiteral("poweredText"));
  ASSERT_NE(powered, nullptr);
  auto* preset = dynamic_cast<common::views::PresetPasswordWarning*>(pane->findChild<QWidget*>(QStringLiteral("presetPasswordCheck")));
  ASSERT_NE(preset, nullptr);
  // The waiting text goes and nothing takes its place: neither an error nor the warning.
  EXPECT_TRUE(spin_until([&] {
    backdoor->parlane_test_flush(50);
    return preset->layout()->count() == 0;
  })) << (preset->layout()->count() > 0 && qobject_cast<QLabel*>(preset->layout()->itemAt(0)->widget()) != nullptr
              ? qobject_cast<QLabel*>(preset->layout()->itemAt(0)->widget())->text().toStdString()
              : std::string());
  // The right side's accessible-devices tab: nobody is logged in, so its page offers the login.
  QWidget* peers = w.launcher->root()->home()->findChild<QWidget*>(QStringLiteral("MyGroup"));
  ASSERT_NE(peers, nullptr);
  EXPECT_NE(peers->findChild<QPushButton*>(QStringLiteral("groupLogin")), nullptr);
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < 1300) QApplication::processEvents(QEventLoop::AllEvents, 20);
  backdoor->parlane_test_flush(500);
  EXPECT_FALSE(called("main_get_software_update_url"));
  auto registry = w.launcher->platform().platformFFI().registry();
  for (const auto& [event, handlers] : registry) EXPECT_NE(event, "check_software_update_finish");
}

// The preset-password check of the home page when the core cannot answer: "Error: " and the core's reason in place of
// the waiting text, drawn as the characters it holds (a reason that looks like markup is not made a heading).
TEST_F(LauncherTest, APresetPasswordCheckTheCoreRefusesShowsItsReasonAsText) {
  backdoor->script("is_custom_client", json{{"result", true}});
  backdoor->script("is_preset_password",
                   json{{"error", {{"code", "IO"}, {"message", "<h1>store</h1> unreadable &amp; locked"}}}});
  backdoor->parlane_test_set_app_name("Parlane");
  Window& w = main_kind_window({});
  ASSERT_TRUE(spin_until([&] {
    backdoor->parlane_test_flush(100);
    return w.window->isVisible() && w.launcher->root() != nullptr;
  }));
  QWidget* pane = w.launcher->root()->home()->findChild<QWidget*>(QStringLiteral("leftPane"));
  ASSERT_NE(pane, nullptr);
  auto* preset = dynamic_cast<common::views::PresetPasswordWarning*>(pane->findChild<QWidget*>(QStringLiteral("presetPasswordCheck")));
  ASSERT_NE(preset, nullptr);
  const QString shown = QStringLiteral("Error: <h1>store</h1> unreadable &amp; locked");
  QLabel* label = nullptr;
  ASSERT_TRUE(spin_until([&] {
    backdoor->parlane_test_flush(50);
    QApplication::processEvents();
    QLayoutItem* item = preset->layout()->count() == 1 ? preset->layout()->itemAt(0) : nullptr;
    label = item != nullptr ? qobject_cast<QLabel*>(item->widget()) : nullptr;
    return label != nullptr && label->text() == shown;
  })) << "the reason replaces the waiting text";
  EXPECT_EQ(label->textFormat(), Qt::PlainText) << "a reason that looks like markup would be drawn as rich text";
  backdoor->parlane_test_clear_scripts();
}

TEST_F(LauncherTest, ARemoteDesktopScreenInitialisesTheInputSourcesAndReadsItsSourceAnew) {
  Window& main = main_kind_window({});
  ASSERT_TRUE(spin_until([&] { return main.window->isVisible(); }));
  backdoor->parlane_test_clear_call_log();
  host->create_window(R"({"type":3,"id":"camera"})");
  ASSERT_TRUE(spin_until([&] {
    backdoor->parlane_test_flush(100);
    return sub_windows.size() == 1 && sub_windows.back().launcher->root() != nullptr;
  }));
  EXPECT_FALSE(called("main_init_input_source")) << "a camera view is no remote-desktop screen";
  auto stored = sub_windows.back().launcher->bind()->mainSetLocalOption("input-source", "Input source 2");
  ASSERT_TRUE(spin_until([&] {
    backdoor->parlane_test_flush(100);
    return stored.is_ready();
  }));
  host->create_window(R"({"type":1,"id":"remote"})");
  ASSERT_TRUE(spin_until([&] {
    backdoor->parlane_test_flush(100);
    return sub_windows.size() == 2 && sub_windows.back().launcher->root() != nullptr;
  }));
  const auto names = backdoor->call_names();
  const auto init = std::find(names.begin(), names.end(), "main_init_input_source");
  ASSERT_NE(init, names.end());
  EXPECT_EQ(std::count(names.begin(), names.end(), "main_init_input_source"), 1);
  EXPECT_NE(std::find(init, names.end(), "main_get_input_source"), names.end()) << "the source is read after it";
  Window& remote = sub_windows.back();
  EXPECT_EQ(remote.view->ui().global<models::StateGlobal>().getInputSource(nullptr, false), "Input source 2");
  // As it was; awaited, as the answer comes back through the window's event loop.
  auto restored = remote.launcher->bind()->mainSetLocalOption("input-source", "");
  ASSERT_TRUE(spin_until([&] {
    backdoor->parlane_test_flush(100);
    return restored.is_ready();
  }));
}

TEST_F(LauncherTest, ViewCameraSubWindowGetsItsKindMapTitleAndPosition) {
  Window& main = main_kind_window({});
  ASSERT_TRUE(spin_until([&] { return main.window->isVisible(); }));
  host->create_window(R"({"type":1,"id":"a"})");
  host->create_window(R"({"type":2,"id":"b"})");
  const WindowId id = host->create_window(R"({"type":3,"id":"p1","display":2})");
  ASSERT_EQ(id, 3);
  ASSERT_TRUE(spin_until([&] {
    backdoor->parlane_test_flush(100);
    return sub_windows.size() == 3 && sub_windows.back().launcher->root() != nullptr &&
           host->controller(3)->is_visible();
  }));
  Window& camera = sub_windows.back();
  const WindowGlobals& g = camera.launcher->globals();
  EXPECT_EQ(g.currentWindowId, 3);
  EXPECT_EQ(g.currentWindowType, WindowType::ViewCamera);
  EXPECT_EQ(g.currentDesktopType, DesktopType::viewCamera);
  ASSERT_TRUE(camera.neighbours->last_launch_map.has_value());
  EXPECT_EQ(camera.neighbours->last_launch_map->int_at("windowId", -1), 3);
  EXPECT_EQ(camera.launcher->root()->title(), QStringLiteral("View Camera - Velmora"));
  EXPECT_EQ(camera.launcher->root()->home()->objectName(), QStringLiteral("DesktopViewCameraScreen"));
  EXPECT_EQ(camera.neighbours->draggable_loads, 1);
  // The panel positions are read from and written to the core's local UI options, the write debounced.
  auto* positions = camera.neighbours->draggablePositions();
  ASSERT_NE(positions, nullptr);
  bridge::ParlaneImpl* core = camera.launcher->bind();
  const std::string stored = core->getLocalUiOption("draggablePositionChat").value_or("");
  EXPECT_EQ(positions->chat.pos(), desktop::widgets::DraggableKeyPosition::parse(stored)) << "loaded from the core: " << stored;
  const std::string next = stored == "120.0,480.5" ? "121.0,480.5" : "120.0,480.5";
  positions->chat.update(desktop::widgets::DraggableKeyPosition::parse(next));
  ASSERT_TRUE(spin_until([&] {
    backdoor->parlane_test_flush(100);
    return core->getLocalUiOption("draggablePositionChat").value_or("") == next;
  }));
  auto restored = core->setLocalUiOption("draggablePositionChat", stored);  // as it was
  ASSERT_TRUE(spin_until([&] {
    backdoor->parlane_test_flush(100);
    return restored.is_ready();
  }));
  ASSERT_EQ(camera.neighbours->restores.size(), 1u);
  EXPECT_EQ(camera.neighbours->restores[0].peer_id, std::optional<std::string>("p1"));
  EXPECT_EQ(camera.neighbours->restores[0].display, std::optional<std::int64_t>(2));
  EXPECT_EQ(camera.neighbours->restores[0].window_id, std::optional<std::int64_t>(3));
  EXPECT_TRUE(host->view(3)->host_window()->prevent_close());
  EXPECT_FALSE(host->view(3)->host_window()->movable());
  // The file-transfer window restores its position by id only and loads no overlay positions.
  const Window& files = *std::next(sub_windows.begin());
  ASSERT_TRUE(spin_until([&] {
    backdoor->parlane_test_flush(100);
    return files.neighbours->restores.size() == 1;
  }));
  EXPECT_EQ(files.neighbours->restores[0].type, WindowType::FileTransfer);
  EXPECT_EQ(files.neighbours->restores[0].window_id, std::optional<std::int64_t>(2));
  EXPECT_FALSE(files.neighbours->restores[0].peer_id.has_value());
  EXPECT_FALSE(files.neighbours->restores[0].display.has_value());
  EXPECT_EQ(files.neighbours->draggable_loads, 0);
  EXPECT_EQ(sub_windows.front().neighbours->draggable_loads, 1);  // the remote window
}

TEST_F(LauncherTest, LaunchArgumentsChooseTheMode) {
  struct Case {
    std::vector<std::string> args;
    std::optional<DesktopType> desktop;
    std::optional<WindowType> type;
    bool root_expected;
  };
  const Case cases[] = {
      {{"multi_window", "4", ""}, std::nullopt, WindowType::Unknown, false},
      {{"multi_window", "5", R"({"id":"x"})"}, std::nullopt, WindowType::Unknown, false},
      {{"multi_window", "6", "not json"}, std::nullopt, WindowType::Unknown, false},
      {{"multi_window", "7", R"({"type":0})"}, std::nullopt, WindowType::Main, false},
      {{"--install"}, std::nullopt, std::nullopt, true},
      {{"x", "--install"}, std::nullopt, std::nullopt, true},
      {{"--cm", "--install"}, DesktopType::cm, std::nullopt, true},
      {{"x", "--cm"}, DesktopType::main, std::nullopt, true},
  };
  for (const Case& c : cases) {
    windows.clear();
    host.reset();
    backdoor->parlane_test_reset();
    Window& w = main_kind_window(c.args);
    settle(20);
    const WindowGlobals& g = w.launcher->globals();
    EXPECT_EQ(g.currentDesktopType, c.desktop) << c.args.front();
    EXPECT_EQ(g.currentWindowType, c.type) << c.args.front();
    if (c.root_expected) {
      EXPECT_TRUE(spin_until([&] { return w.launcher->root() != nullptr; })) << c.args.front();
    } else {
      EXPECT_EQ(w.launcher->root(), nullptr) << c.args.front();
      EXPECT_FALSE(called("main_init")) << c.args.front();
    }
  }
}

TEST_F(LauncherTest, InstallPageIsCentredAt800By600) {
  Window& w = main_kind_window({"--install"});
  ASSERT_TRUE(spin_until([&] {
    backdoor->parlane_test_flush(100);
    return w.window->isVisible() && w.launcher->root() != nullptr;
  }));
  EXPECT_EQ(w.window->size(), QSize(800, 600));
  EXPECT_EQ(w.launcher->root()->home()->objectName(), QStringLiteral("InstallPage"));
  EXPECT_EQ(w.launcher->root()->title(), QString());
  EXPECT_FALSE(w.launcher->globals().currentDesktopType.has_value());
  ASSERT_TRUE(w.window->background().has_value());  // transparent outside the main window
}

// The upstream install page's texts are keys the core translates, as on every upstream screen.
TEST_F(LauncherTest, InstallPageShowsTheCoresTranslations) {
  backdoor->parlane_test_set_app_name("Parlane");
  Window& w = main_kind_window({"--install"});
  ASSERT_TRUE(spin_until([&] {
    backdoor->parlane_test_flush(100);
    return w.launcher->root() != nullptr;
  }));
  ASSERT_EQ(w.launcher->root()->home()->findChildren<QPushButton*>().size(), 4) << "the upstream page";
  std::set<std::string> asked;
  for (const auto& call : backdoor->calls_of("translate")) asked.insert(call["args"]["name"].get<std::string>());
  for (const char* key : {"Installation", "Installation Path", "Change Path", "Create start menu shortcuts",
                          "Create desktop icon", "Install {Parlane} Printer", "agreement_tip",
                          "End-user license agreement", "Cancel", "Accept and Install", "Run without install"}) {
    EXPECT_TRUE(asked.contains(key)) << key << " is shown as the core translates it";
  }
}

// The upstream install page as the user meets it: the boxes as the core's install options set them, the choice
// handed to the core on "Accept and Install", and a page that is frozen from then on.
TEST_F(LauncherTest, InstallPageHandsTheChoiceToTheCoreAndFreezes) {
  backdoor->parlane_test_set_app_name("Parlane");
  backdoor->script("install_install_path", json{{"result", "/opt/parlane"}});
  backdoor->script("install_install_options",
                   json{{"result", R"({"STARTMENUSHORTCUTS":"0","DESKTOPSHORTCUTS":"1","PRINTER":"0"})"}});
  backdoor->script("install_show_run_without_install", json{{"result", true}});
  Window& w = main_kind_window({"--install"});
  ASSERT_TRUE(spin_until([&] {
    backdoor->parlane_test_flush(100);
    return w.window->isVisible() && w.launcher->root() != nullptr;
  }));
  QWidget* page = w.launcher->root()->home();
  auto button = [&](const char* label) -> QPushButton* {
    for (QPushButton* b : page->findChildren<QPushButton*>()) {
      if (b->text() == QString::fromUtf8(label)) return b;
    }
    ADD_FAILURE() << "no button " << label;
    return nullptr;
  };
  auto box = [&](const char* label) -> QCheckBox* {
    for (QCheckBox* b : page->findChildren<QCheckBox*>()) {
      if (b->text() == QString::fromUtf8(label)) return b;
    }
    ADD_FAILURE() << "no option row " << label;
    return nullptr;
  };
  QCheckBox* start_menu = box("Create start menu shortcuts");
  QCheckBox* desktop = box("Create desktop icon");
  QCheckBox* printer = box("Install Parlane Printer");
  QPushButton* cancel = button("Cancel");
  QPushButton* accept = button("Accept and Install");
  QPushButton* run = button("Run without install");
  QPushButton* change = button("Change Path");
  ASSERT_TRUE(start_menu && desktop && printer && cancel && accept && run && change);
  QLineEdit* path = page->findChild<QLineEdit*>();
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->text(), QStringLiteral("/opt/parlane"));
  EXPECT_TRUE(path->isReadOnly());
  EXPECT_FALSE(start_menu->isChecked());
  EXPECT_TRUE(desktop->isChecked());
  EXPECT_FALSE(printer->isChecked());
  EXPECT_TRUE(run->isHidden()) << "hidden while the core answers true";
  QProgressBar* progress = page->findChild<QProgressBar*>();
  ASSERT_NE(progress, nullptr);
  EXPECT_TRUE(progress->isHidden());

  printer->click();
  desktop->click();
  EXPECT_TRUE(printer->isChecked());
  EXPECT_FALSE(desktop->isChecked());
  accept->click();
  ASSERT_TRUE(spin_until([&] {
    backdoor->parlane_test_flush(100);
    return !backdoor->calls_of("install_install_me").empty();
  }));
  const json calls = backdoor->calls_of("install_install_me");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"]["options"], " printer");
  EXPECT_EQ(calls[0]["args"]["path"], "/opt/parlane");

  EXPECT_FALSE(progress->isHidden()) << "the bar shows while the core installs";
  for (QWidget* frozen : std::initializer_list<QWidget*>{start_menu, desktop, printer, cancel, accept, change}) {
    EXPECT_FALSE(frozen->isEnabled()) << frozen->metaObject()->className();
  }
  printer->click();
  cancel->click();
  settle(5);
  EXPECT_TRUE(printer->isChecked()) << "an option row does nothing after Accept and Install";
  EXPECT_TRUE(w.window->isVisible()) << "Cancel does nothing after Accept and Install";
  EXPECT_EQ(backdoor->calls_of("install_install_me").size(), 1u);
}

TEST_F(LauncherTest, ManagerWindowShowsOnceAndHidesOnceByItsOpacity) {
  Window& w = main_kind_window({"--cm"});
  ASSERT_TRUE(spin_until([&] {
    backdoor->parlane_test_flush(100);
    return w.launcher->globals().cmWindowReady;
  }));
  EXPECT_TRUE(w.window->isVisible());
  EXPECT_EQ(w.window->size(), Launcher::kCmWindowSize);
  EXPECT_TRUE(w.window->always_on_top());
  EXPECT_FALSE(w.window->resizable());
  EXPECT_EQ(w.neighbours->hide_cm, std::optional<bool>(false));
  EXPECT_EQ(w.neighbours->links_handled_by_ui, std::optional<bool>(false));
  EXPECT_TRUE(called("main_hide_dock"));

  // Fully opaque: a second show does nothing.
  Task<void> again = w.launcher->showCmWindow();
  settle(5);
  EXPECT_FALSE(w.window->isMinimized());
  EXPECT_TRUE(w.neighbours->shown_windows.empty());

  Task<void> hide = w.launcher->hideCmWindow();
  settle(5);
  EXPECT_FALSE(w.window->isVisible());
  EXPECT_EQ(w.window->windowOpacity(), 0.0);
  Task<void> show = w.launcher->showCmWindow();
  ASSERT_TRUE(spin_until([&] { return show.is_ready(); }));
  EXPECT_EQ(w.window->windowOpacity(), 1.0);
  EXPECT_TRUE(w.window->isVisible());
  EXPECT_EQ(w.neighbours->shown_windows, (std::set<std::int64_t>{0}));
}

TEST_F(LauncherTest, TheSessionModelsOfTheManagersProcessActAsTheControlledSide) {
  Window& manager = main_kind_window({"--cm"});
  ASSERT_TRUE(spin_until([&] {
    backdoor->parlane_test_flush(100);
    return manager.launcher->globals().cmWindowReady;
  }));
  EXPECT_EQ(manager.launcher->sessionContext().role, models::WindowRole::kConnectionManager);
  Window& main = main_kind_window({});
  ASSERT_TRUE(spin_until([&] { return main.window->isVisible(); }));
  EXPECT_EQ(main.launcher->sessionContext().role, models::WindowRole::kMain);
}

TEST_F(LauncherTest, ManagerStartsHiddenWhenTheCoreSaysSo) {
  backdoor->script("cm_get_config", json{{"result", "true"}});
  Window& w = main_kind_window({"--cm"});
  ASSERT_TRUE(spin_until([&] {
    backdoor->parlane_test_flush(100);
    return w.launcher->globals().cmWindowReady;
  }));
  EXPECT_FALSE(w.window->isVisible());
  EXPECT_EQ(w.window->windowOpacity(), 0.0);
  EXPECT_EQ(w.neighbours->hide_cm, std::optional<bool>(true));
}

TEST_F(LauncherTest, SubWindowsFollowTheCoresThemeEventAndAnUnknownAppTypeEndsTheProcess) {
  Window& main = main_kind_window({});
  ASSERT_TRUE(spin_until([&] { return main.window->isVisible(); }));
  host->create_window(R"({"type":1,"id":"peer"})");
  ASSERT_TRUE(spin_until([&] {
    backdoor->parlane_test_flush(100);
    return !sub_windows.empty() && sub_windows.back().launcher->root() != nullptr;
  }));
  Launcher& remote = *sub_windows.back().launcher;
  auto handlers = remote.platform().platformFFI().registry();
  ASSERT_EQ(handlers.size(), 2u);
  EXPECT_EQ(handlers[0].first, "theme");
  EXPECT_EQ(handlers[1].first, "language");
  // The main window registers neither.
  for (const auto& [event, names] : main.launcher->platform().platformFFI().registry()) {
    EXPECT_NE(event, "theme");
  }

  for (const auto& [dark, expected] : std::vector<std::pair<std::string, ThemeMode>>{
           {"dark", ThemeMode::dark}, {"system", ThemeMode::system}, {"light", ThemeMode::light}}) {
    ASSERT_TRUE(backdoor->parlane_test_push_global_event(nullptr, json{{"name", "theme"}, {"dark", dark}}.dump().c_str()));
    EXPECT_TRUE(spin_until([&] {
      backdoor->parlane_test_flush(100);
      return remote.theme().engineThemeMode().get() == expected;
    })) << dark;
  }
  ASSERT_TRUE(backdoor->parlane_test_push_global_event(nullptr, json{{"name", "language"}}.dump().c_str()));
  EXPECT_TRUE(spin_until([&] {
    backdoor->parlane_test_flush(100);
    return sub_windows.back().neighbours->reloads == 1;
  }));

  Task<void> bogus = remote.runMultiWindow(Value::map({}), "bogus");
  ASSERT_TRUE(spin_until([&] {
    backdoor->parlane_test_flush(100);
    return bogus.is_ready();
  }));
  EXPECT_EQ(exit_codes, (std::vector<int>{0}));
}

TEST_F(LauncherTest, WindowOptionsOfTheHiddenTitleBar) {
  const WindowOptions main = Launcher::getHiddenTitleBarWindowOptions(true);
  EXPECT_FALSE(main.background.has_value());
  EXPECT_FALSE(main.size.has_value());
  EXPECT_FALSE(main.always_on_top.has_value());
  EXPECT_EQ(main.title_bar_style, TitleBarStyle::kHidden);
  EXPECT_FALSE(main.skip_taskbar);
  const WindowOptions other = Launcher::getHiddenTitleBarWindowOptions(false, QSize(300, 490), true, true);
  ASSERT_TRUE(other.background.has_value());
  EXPECT_EQ(other.background->alpha(), 0);
  EXPECT_EQ(other.size, QSize(300, 490));
  EXPECT_TRUE(other.center);
  EXPECT_EQ(other.always_on_top, std::optional<bool>(true));
}

}  // namespace
}  // namespace velmora::ui::main
