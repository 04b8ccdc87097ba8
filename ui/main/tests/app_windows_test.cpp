// The app's windows with the real shell, in real engine views (offscreen): the main window's hub, session windows
// opened through links, their tabs, closing and reuse, and the end of the app when no window is shown.

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>

#include "velmora/ui/common/id_format.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <fstream>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include <QApplication>
#include <QKeySequence>
#include <QLabel>
#include <QMouseEvent>
#include <QFrame>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QListView>
#include <QMenu>
#include <QGuiApplication>

#include "velmora/platform/ui_engine/incoming_links.hpp"
#include "velmora/platform/ui_engine/multi_window.hpp"
#include "velmora/platform/ui_engine/window_size.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/testing_qt/drawn_text.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"
#include "velmora/ui/common/dialog_body.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/consts/consts.hpp"
#include "velmora/ui/desktop/pages/help_cards.hpp"
#include "velmora/ui/desktop/pages/online_status_view.hpp"
#include "velmora/ui/desktop/pages/remote_id_box.hpp"
#include "velmora/ui/desktop/pages/session_page.hpp"
#include "velmora/ui/desktop/pages/terminal_tab.hpp"
#include "velmora/base/utf8.hpp"
#include <QCheckBox>
#include <QMenu>
#include "velmora/ui/desktop/widgets/action_icon.hpp"
#include "velmora/ui/desktop/widgets/desktop_tab.hpp"
#include "velmora/ui/desktop/pages/address_book_page.hpp"
#include "velmora/ui/desktop/pages/group_page.hpp"
#include "velmora/ui/desktop/pages/peer_tabs_view.hpp"
#include "velmora/ui/desktop/pages/peers_view.hpp"
#include "velmora/ui/main/app_neighbours.hpp"
#include "velmora/ui/main/launcher.hpp"
#include "velmora/ui/desktop/pages/session_tab_host.hpp"
#include "velmora/ui/main/window_shell.hpp"
#include "poisoned_frees.hpp"

namespace velmora::ui::main {

namespace ui_engine = velmora::platform::ui_engine;

namespace {

using ui_engine::EngineView;
using ui_engine::ManagedWindow;
using ui_engine::MultiWindowHost;
using velmora::testing_qt::qt_app;
using velmora::testing_qt::spin_until;

class AppWindowsPlatform final : public models::PlatformInfo {
 public:
  velmora::Result<std::string, std::string> documents_dir() override { return std::string("/tmp/velmora-docs"); }
  std::string computer_name() override { return "test-host"; }
  std::optional<std::string> system_guid() override { return std::string("GUID-2"); }
  std::string locale_name() override { return "en_US"; }
};

class AppWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_app();
    // Closing windows here is the app's own business, not the test application's.
    QApplication::setQuitOnLastWindowClosed(false);
    bridge::testing::load_stand_in_core();
    backdoor = std::make_unique<bridge::testing::Backdoor>();
    backdoor->parlane_test_reset();
    before_launch();
    window = std::make_unique<ManagedWindow>();
    // The host's side of the host channel: "terminate" is what the app's end asks for.
    window->setCentralWidget(view = new EngineView([](EngineView&, const std::vector<std::string>&) {}, {}, window.get()));
    view->registrar("window_manager").add_plugin(std::make_shared<ui_engine::WindowManagerPlugin>(*view));
    links = std::make_shared<ui_engine::IncomingLinksPlugin>();
    view->registrar("incoming_links").add_plugin(links);
    view->messenger().set_handler(runtime::MessengerEnd::kHost, consts::kHostChannelName,
                                  [this](const runtime::MethodCall& call, runtime::ReplySink reply) {
                                    if (call.method == "terminate") ++terminates;
                                    host_calls.push_back(call);
                                    if (call.method == "bumpMouse" && bump_reply) {
                                      reply.success(*bump_reply);
                                    } else {
                                      reply.success();
                                    }
                                  });
    host = std::make_unique<MultiWindowHost>([this](EngineView& sub, const std::vector<std::string>& args) {
      Launcher& made = sub.ui().make_global<Launcher>(sub, environment());
      sub_launchers[&sub] = &made;
      made.main(args);
    });
    host->attach_main_window(*window, *view);
    launcher = &view->ui().make_global<Launcher>(*view, environment());
    launcher->main({});
    ASSERT_TRUE(spin_until([&] {
      backdoor->parlane_test_flush(50);
      return window->isVisible() && launcher->shell().manager.shownWindowIds.count(0) == 1;
    }));
  }
  // What a fixture sets in the core before the main window starts.
  virtual void before_launch() {}
  void TearDown() override {
    host.reset();
    window.reset();
    backdoor->parlane_test_flush(5000);
  }
  LauncherEnvironment environment() {
    LauncherEnvironment env = default_launcher_environment();
    env.exit_process = [](int) {};
    env.log = [this](const std::string& line) { logs.push_back(line); };
    env.platform_info = std::make_shared<AppWindowsPlatform>();
    return env;
  }
  void set_local_option(Launcher& l, const std::string& key, const std::string& value) {
    auto task = l.bind()->mainSetLocalOption(key, value);
    ASSERT_TRUE(settle_until([&] { return task.is_ready(); }));
  }
  desktop::pages::SessionTabHost* page(ui_engine::WindowId id) {
    EngineView* sub = host->view(id);
    return sub ? sub->findChild<desktop::pages::SessionTabHost*>() : nullptr;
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
  std::shared_ptr<ui_engine::IncomingLinksPlugin> links;
  std::unique_ptr<MultiWindowHost> host;
  Launcher* launcher = nullptr;
  std::map<EngineView*, Launcher*> sub_launchers;
  int terminates = 0;
  std::vector<runtime::MethodCall> host_calls;
  std::optional<runtime::Value> bump_reply;  // the host's answer to "bumpMouse"; none: a reply without a value
  std::vector<std::string> logs;
};

TEST_F(AppWindowsTest, LinksOpenTabsInOneRemoteWindowAndAClosedWindowIsHiddenThenReused) {
  auto& manager = launcher->shell().manager;
  links->deliver({{"--connect", "111"}});
  ASSERT_TRUE(settle_until([&] { return page(1) && page(1)->controller().length() == 1 && host->controller(1)->is_visible(); }));
  links->deliver({{"velmora://connection/new/222?password=secret"}});
  ASSERT_TRUE(settle_until([&] { return page(1)->controller().length() == 2; }));
  EXPECT_EQ(host->sub_window_ids().size(), 1u);
  for (const auto& line : logs) EXPECT_EQ(line.find("secret"), std::string::npos) << line;

  // Closing the window (two tabs, the confirmation switched off) hides it and tells the main window.
  ASSERT_TRUE(launcher->shell().connect.uriPrefix() == "velmora://");
  EngineView* sub = host->view(1);
  Launcher& sub_launcher = *sub_launchers.at(sub);
  set_local_option(sub_launcher, "enable-confirm-closing-tabs", "N");
  static_cast<ManagedWindow*>(sub->window())->close();
  ASSERT_TRUE(settle_until([&] { return manager.hiddenWindowIds.count(1) == 1; }));
  EXPECT_FALSE(host->controller(1)->is_visible());
  EXPECT_EQ(page(1)->controller().length(), 0);

  // With tabs off, the next remote session reuses the hidden window.
  set_local_option(*launcher, "enable-open-new-connections-in-tabs", "N");
  links->deliver({{"--connect", "333"}});
  ASSERT_TRUE(settle_until([&] { return page(1)->controller().length() == 1 && host->controller(1)->is_visible(); }));
  EXPECT_EQ(host->sub_window_ids().size(), 1u);
  EXPECT_EQ(page(1)->controller().state().tabs[0].key, "333");

  // A new window's launch JSON carries the link's password; no window logs it.
  links->deliver({{"velmora://file-transfer/444?password=hush"}});
  ASSERT_TRUE(settle_until([&] { return manager.fileTransferWindowIds.size() == 1; }));
  ASSERT_TRUE(settle_until([&] { return page(manager.fileTransferWindowIds.front()) != nullptr; }));
  for (const auto& line : logs) EXPECT_EQ(line.find("hush"), std::string::npos) << line;
}

// A session window's screen is the page its window shows: nothing is made for it that no window owns (a widget
// without a parent is never freed).
TEST_F(AppWindowsTest, ASessionWindowsScreenIsOnlyThePageItsWindowShows) {
  links->deliver({{"--connect", "111"}});
  ASSERT_TRUE(settle_until([&] { return page(1) && host->controller(1)->is_visible(); }));
  int unowned = 0;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == QStringLiteral("DesktopRemoteScreen")) ++unowned;
  }
  EXPECT_EQ(unowned, 0) << "remote-desktop screens that no window holds";
}

TEST_F(AppWindowsTest, TheAppEndsWhenTheMainWindowAndTheLastSubWindowAreClosed) {
  links->deliver({{"--terminal", "55"}});
  ASSERT_TRUE(settle_until([&] { return page(1) && host->controller(1)->is_visible(); }));
  window->close();  // the main window hides: the terminal window is still shown
  ASSERT_TRUE(settle_until([&] { return !window->isVisible(); }));
  EXPECT_EQ(terminates, 0);
  static_cast<ManagedWindow*>(host->view(1)->window())->close();
  ASSERT_TRUE(settle_until([&] { return terminates > 0; }));
  EXPECT_NE(std::find(logs.begin(), logs.end(), "Start closing Parlane..."), logs.end());
  EXPECT_TRUE(host->sub_window_ids().empty());  // every sub-window was closed for good
}

TEST_F(AppWindowsTest, AnAdministratorTerminalIsTheFirstTerminalOnly) {
  links->deliver({{"--terminal-admin", "66"}});
  ASSERT_TRUE(settle_until([&] { return page(1) != nullptr; }));
  EXPECT_TRUE(page(1)->terminalAdmin());
  links->deliver({{"--terminal", "67"}});
  ASSERT_TRUE(settle_until([&] { return page(2) != nullptr; }));
  EXPECT_FALSE(page(2)->terminalAdmin());
}

TEST_F(AppWindowsTest, TheHubOpensMovedTabsOnlyFromAWholeRequest) {
  auto* neighbours = dynamic_cast<AppNeighbours*>(&launcher->neighbours());
  ASSERT_NE(neighbours, nullptr);
  MainWindowHub* hub = neighbours->hub();
  ASSERT_NE(hub, nullptr);
  auto& manager = launcher->shell().manager;
  struct Case {
    const char* arguments;
    const char* log;  // the start of the line logged when nothing opens
  };
  const Case refused[] = {
      {"x7,P2,uuid-2,ViewCamera", "Failed to parse window id 'x7,P2,uuid-2,ViewCamera': "},
      {"7,P3,uuid-3,Bogus", "Failed to parse window type '7,P3,uuid-3,Bogus': "},
      {"7,P4", "Failed to parse window type '7,P4': "},
  };
  for (const Case& c : refused) {
    logs.clear();
    auto task = hub->handle("move_tab_to_new_window", runtime::Value(std::string(c.arguments)), 7);
    ASSERT_TRUE(settle_until([&] { return task.is_ready(); })) << c.arguments;
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const std::string& line) { return line.starts_with(c.log); }))
        << c.arguments;
    EXPECT_TRUE(host->sub_window_ids().empty()) << c.arguments;
  }
  // The two elements are read apart: a request wrong in both says so twice.
  logs.clear();
  auto both = hub->handle("move_tab_to_new_window", runtime::Value(std::string("x7,P2,uuid-2,Bogus")), 7);
  ASSERT_TRUE(settle_until([&] { return both.is_ready(); }));
  for (const char* start : {"Failed to parse window id 'x7,P2,uuid-2,Bogus': ",
                            "Failed to parse window type 'x7,P2,uuid-2,Bogus': "}) {
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const std::string& line) { return line.starts_with(start); }))
        << start;
  }
  EXPECT_TRUE(host->sub_window_ids().empty());
  // A whole request opens the moved tab's peer in a camera window of its own.
  auto moved = hub->handle("move_tab_to_new_window", runtime::Value(std::string("7,P1,uuid-1,ViewCamera")), 7);
  ASSERT_TRUE(settle_until([&] { return moved.is_ready() && manager.cameraWindowIds.size() == 1; }));
  const ui_engine::WindowId camera = manager.cameraWindowIds.front();
  ASSERT_TRUE(settle_until([&] { return page(camera) && page(camera)->controller().length() == 1; }));
  EXPECT_EQ(page(camera)->controller().state().tabs[0].key, "P1");

  // The coordinates of the other remote windows: only for a window id given as a decimal number.
  auto none = hub->handle("remote_window_coords", runtime::Value(std::string("three")), 3);
  ASSERT_TRUE(settle_until([&] { return none.is_ready(); }));
  EXPECT_TRUE(none.result().is_null());
  auto coords = hub->handle("remote_window_coords", runtime::Value(std::string("3")), 3);
  ASSERT_TRUE(settle_until([&] { return coords.is_ready(); }));
  ASSERT_TRUE(coords.result().as_string());
  EXPECT_EQ(*coords.result().as_string(), "[]");  // no other remote window is shown
}

// The hub's other window methods as a sub-window sends them: the screens (read back by Python's json), the shown
// and hidden windows, the host's mouse bump, and a method no one answers.
TEST_F(AppWindowsTest, TheHubAnswersScreensShownWindowsAndMouseBumps) {
  MainWindowHub* hub = dynamic_cast<AppNeighbours&>(launcher->neighbours()).hub();
  ASSERT_NE(hub, nullptr);
  auto& manager = launcher->shell().manager;
  auto handle = [&](const char* method, runtime::Value arguments) {
    auto task = hub->handle(method, std::move(arguments), 3);
    EXPECT_TRUE(settle_until([&] { return task.is_ready(); })) << method;
    return task.is_ready() ? task.result() : runtime::Value();
  };

  // Every screen of the window-size plug-in, the primary one first, with its frame, visible frame and scale.
  view->registrar("window_size").add_plugin(std::make_shared<ui_engine::WindowSizePlugin>());
  const runtime::Value screens = handle("get_screen_list", runtime::Value());
  ASSERT_TRUE(screens.as_string());
  std::string expected;
  QList<QScreen*> all = QGuiApplication::screens();
  all.removeAll(QGuiApplication::primaryScreen());
  all.prepend(QGuiApplication::primaryScreen());
  ASSERT_FALSE(all.isEmpty());
  for (QScreen* screen : all) {
    ASSERT_EQ(screen->devicePixelRatio(), static_cast<int>(screen->devicePixelRatio()));
    auto edges = [](const QRect& r) {
      return "[('l', " + std::to_string(r.x()) + ".0), ('t', " + std::to_string(r.y()) + ".0), ('r', " +
             std::to_string(r.x() + r.width()) + ".0), ('b', " + std::to_string(r.y() + r.height()) + ".0)]";
    };
    expected += "[('frame', " + edges(screen->geometry()) + "), ('visibleFrame', " + edges(screen->availableGeometry()) +
                "), ('scaleFactor', " + std::to_string(static_cast<int>(screen->devicePixelRatio())) + ".0)]\n";
  }
  const auto python = velmora::testing::run_python(
      "import json,sys\n"
      "for screen in json.loads(sys.stdin.read(), object_pairs_hook=lambda p: p):\n"
      "    print(repr(screen))\n",
      {}, *screens.as_string());
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(python.out, expected) << *screens.as_string();

  // "show" and "hide" move a window between the shown and the hidden windows; the main window never hides for reuse.
  struct Shown {
    const char* method;
    utils::WindowId id;
    bool shown, hidden;
  };
  const Shown shown_cases[] = {{"show", 9, true, false}, {"hide", 9, false, true}, {"show", 9, true, false},
                               {"show", 10, true, false}, {"hide", 10, false, true}};
  for (const Shown& c : shown_cases) {
    EXPECT_TRUE(handle(c.method, runtime::Value::map({{"id", runtime::Value(c.id)}})).is_null()) << c.method;
    EXPECT_EQ(manager.shownWindowIds.count(c.id), c.shown ? 1u : 0u) << c.method << " " << c.id;
    EXPECT_EQ(manager.hiddenWindowIds.count(c.id), c.hidden ? 1u : 0u) << c.method << " " << c.id;
  }
  EXPECT_EQ(manager.shownWindowIds, (std::set<utils::WindowId>{0, 9}));
  EXPECT_EQ(terminates, 0);

  // "bump_mouse" asks the host with the same dx and dy and answers its boolean; no reply value counts as false.
  struct Bump {
    std::optional<runtime::Value> host;
    bool answer;
  };
  const Bump bumps[] = {{runtime::Value(true), true}, {runtime::Value(false), false}, {std::nullopt, false}};
  for (const Bump& c : bumps) {
    bump_reply = c.host;
    host_calls.clear();
    logs.clear();
    const runtime::Value moved =
        handle("bump_mouse", runtime::Value::map({{"dx", runtime::Value(std::int64_t{-4})}, {"dy", runtime::Value(std::int64_t{7})}}));
    ASSERT_TRUE(moved.as_bool());
    EXPECT_EQ(*moved.as_bool(), c.answer);
    ASSERT_EQ(host_calls.size(), 1u);
    EXPECT_EQ(host_calls[0].method, "bumpMouse");
    EXPECT_EQ(host_calls[0].arguments.int_at("dx", 0), -4);
    EXPECT_EQ(host_calls[0].arguments.int_at("dy", 0), 7);
    EXPECT_TRUE(std::none_of(logs.begin(), logs.end(), [](const std::string& l) { return l.starts_with("[Main] call"); }));
  }

  // Any other method is logged with its caller and answered with nothing.
  logs.clear();
  EXPECT_TRUE(handle("no_such_method", runtime::Value(std::string("x"))).is_null());
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& l) {
    return l.starts_with("[Main] call no_such_method with args ") && l.ends_with(" from window 3");
  }));
}

TEST_F(AppWindowsTest, TheHubsPollClearsAPendingPermissionOnceGrantedAndTheServiceSwitchNeedsTheAdministrator) {
  MainWindowHub* hub = dynamic_cast<AppNeighbours&>(launcher->neighbours()).hub();
  ASSERT_NE(hub, nullptr);
  auto poll = [&] {
    auto task = hub->poll();
    ASSERT_TRUE(settle_until([&] { return task.is_ready(); }));
  };
  hub->screenRecordingCheckPending = true;
  backdoor->script("main_is_can_screen_recording", {{"result", false}, {"times", 2}});
  poll();
  const int rebuilds = hub->rebuilds;
  poll();
  EXPECT_TRUE(hub->screenRecordingCheckPending);
  EXPECT_EQ(hub->rebuilds, rebuilds);  // nothing changed: no rebuild
  backdoor->script("main_is_can_screen_recording", {{"result", true}});
  poll();
  EXPECT_FALSE(hub->screenRecordingCheckPending);
  EXPECT_EQ(hub->rebuilds, rebuilds + 1);

  // An installed app asks for the administrator first; refused, "stop-service" stays as it was.
  auto stop_service = [&]() -> std::string {
    auto read = launcher->bind()->mainGetOptionSync("stop-service");
    return read ? *read : std::string("?");
  };
  backdoor->script("main_is_installed", {{"result", true}});
  backdoor->script("main_check_super_user_permission", {{"result", false}, {"times", 1}});
  const std::string before = stop_service();
  auto refused = hub->start_service(false);
  ASSERT_TRUE(settle_until([&] { return refused.is_ready(); }));
  for (int i = 0; i < 5; ++i) backdoor->parlane_test_flush(20);
  EXPECT_EQ(stop_service(), before);
  backdoor->script("main_check_super_user_permission", {{"result", true}, {"times", 1}});
  auto allowed = hub->start_service(false);
  ASSERT_TRUE(settle_until([&] { return allowed.is_ready() && stop_service() == "Y"; }));
}

TEST_F(AppWindowsTest, ClosingASessionWindowOfSeveralTabsAsksFirstUntilTheBoxIsUnticked) {
  auto& manager = launcher->shell().manager;
  int tabs = 0;
  for (const char* peer : {"501", "502", "503"}) {
    links->deliver({{"--connect", peer}});
    ++tabs;
    ASSERT_TRUE(settle_until([&] { return page(1) && page(1)->controller().length() == tabs; })) << peer;
  }
  ASSERT_TRUE(settle_until([&] { return host->controller(1)->is_visible(); }));
  Launcher& sub = *sub_launchers.at(host->view(1));
  common::OverlayDialogManager& dialogs = sub.windowDialogs().manager();
  auto close_window = [&] { static_cast<ManagedWindow*>(host->view(1)->window())->close(); };
  auto option = [&] {
    auto read = sub.bind()->mainGetLocalOption("enable-confirm-closing-tabs");
    return read ? *read : std::string("?");
  };
  auto dialog = [&] { return dialogs.entry(desktop::widgets::kCloseConfirmDialogTag); };
  auto press = [&](const std::string& label) {
    const common::ButtonNode* button = common::find_button(dialog()->body(), label);
    ASSERT_NE(button, nullptr) << label;
    auto pressed = button->on_pressed;
    pressed();
  };

  // Cancelled: the window and its tabs stay, nothing is stored.
  close_window();
  ASSERT_TRUE(settle_until([&] { return dialog() != nullptr; }));
  press("Cancel");
  ASSERT_TRUE(settle_until([&] { return dialog() == nullptr; }));
  EXPECT_EQ(page(1)->controller().length(), 3);
  EXPECT_TRUE(host->controller(1)->is_visible());
  EXPECT_EQ(option(), "");

  // Unticked and confirmed: "N" is stored, the tabs go and the window hides.
  close_window();
  ASSERT_TRUE(settle_until([&] { return dialog() != nullptr; }));
  // The tick rebuilds the dialog at once, replacing the description being walked: take the callback out of the
  // walk and run it afterwards.
  std::function<void(std::optional<bool>)> untick;
  common::visit_nodes(dialog()->body(), [&](const common::Node& node) {
    if (const auto* box = std::get_if<common::CheckboxNode>(&node.v)) {
      EXPECT_EQ(box->value, std::optional<bool>(true));  // ticked at first
      untick = box->on_changed;
    }
  });
  ASSERT_TRUE(untick);
  untick(false);
  press("断开连接");
  ASSERT_TRUE(settle_until([&] { return manager.hiddenWindowIds.count(1) == 1 && option() == "N"; }));
  EXPECT_EQ(page(1)->controller().length(), 0);
  EXPECT_FALSE(host->controller(1)->is_visible());

  // The next close of several tabs asks nothing.
  tabs = 0;
  for (const char* peer : {"504", "505"}) {
    links->deliver({{"--connect", peer}});
    ++tabs;
    ASSERT_TRUE(settle_until([&] { return page(1)->controller().length() == tabs; })) << peer;
  }
  // Shown again by its new sessions, the window counts as shown in the main window.
  ASSERT_TRUE(settle_until([&] { return host->controller(1)->is_visible() && manager.shownWindowIds.count(1) == 1; }));
  EXPECT_EQ(manager.hiddenWindowIds.count(1), 0u);
  close_window();
  ASSERT_TRUE(settle_until([&] { return manager.hiddenWindowIds.count(1) == 1; }));
  EXPECT_EQ(dialog(), nullptr);
  EXPECT_EQ(page(1)->controller().length(), 0);
}

// A session with an audit record asks for its end-of-connection note before it closes: from the window's close
// button when it is the window's one tab (Cancel and Esc keep the window and the session), and from the tab's own
// close button (OK closes it). Without a record, or with the question switched off, the tab closes at once.
TEST_F(AppWindowsTest, ClosingASessionWithAnAuditRecordAsksForItsNoteFirst) {
  auto& manager = launcher->shell().manager;
  links->deliver({{"--connect", "601"}});
  ASSERT_TRUE(settle_until([&] { return page(1) && page(1)->controller().length() == 1; }));
  ASSERT_TRUE(settle_until([&] { return host->controller(1)->is_visible(); }));
  Launcher& sub = *sub_launchers.at(host->view(1));
  set_local_option(sub, "allow-ask-for-note", "Y");
  backdoor->script("session_get_audit_server_sync", {{"result", "https://audit.example"}});
  backdoor->script("session_get_audit_guid", {{"result", "guid-601"}});
  auto session_page = [&](const std::string& peer) {
    return dynamic_cast<desktop::pages::SessionPage*>(page(1)->controller().pageOf(peer));
  };
  ASSERT_NE(session_page("601"), nullptr);
  common::OverlayDialogManager& dialogs = session_page("601")->session().dialogManager();
  auto close_window = [&] { static_cast<ManagedWindow*>(host->view(1)->window())->close(); };
  auto note_dialog = [&]() -> common::DialogEntry* {
    common::DialogEntry* top = dialogs.top();
    if (top == nullptr) return nullptr;
    bool has_note = false;
    common::visit_nodes(top->body(), [&](const common::Node& node) {
      if (const auto* field = std::get_if<common::FieldNode>(&node.v)) has_note = has_note || field->max_length == 256;
    });
    return has_note ? top : nullptr;
  };

  // The window's close button: the note dialog; Cancel keeps everything.
  close_window();
  ASSERT_TRUE(settle_until([&] { return note_dialog() != nullptr; }));
  const common::ButtonNode* cancel = common::find_button(note_dialog()->body(), "Cancel");
  ASSERT_NE(cancel, nullptr);
  auto press_cancel = cancel->on_pressed;
  press_cancel();
  ASSERT_TRUE(settle_until([&] { return note_dialog() == nullptr; }));
  EXPECT_EQ(page(1)->controller().length(), 1);
  EXPECT_TRUE(host->controller(1)->is_visible());
  EXPECT_EQ(manager.hiddenWindowIds.count(1), 0u);

  // Esc in the dialog keeps the connection too.
  close_window();
  ASSERT_TRUE(settle_until([&] { return note_dialog() != nullptr; }));
  EXPECT_TRUE(note_dialog()->key_event(common::kKeyEscape, true));
  ASSERT_TRUE(settle_until([&] { return note_dialog() == nullptr; }));
  EXPECT_EQ(page(1)->controller().length(), 1);

  // The tab's close button asks the same; OK (an empty note sends nothing) closes the tab, and with it the window.
  std::function<void()> close_tab = page(1)->controller().state().tabs.front().closeHandler;
  ASSERT_TRUE(close_tab);
  close_tab();
  ASSERT_TRUE(settle_until([&] { return note_dialog() != nullptr; }));
  const common::ButtonNode* ok = common::find_button(note_dialog()->body(), "OK");
  ASSERT_NE(ok, nullptr);
  auto press_ok = ok->on_pressed;
  press_ok();
  ASSERT_TRUE(settle_until([&] { return manager.hiddenWindowIds.count(1) == 1; }));
  EXPECT_EQ(page(1)->controller().length(), 0);

  // The question switched off: the next session's tab closes at once.
  set_local_option(sub, "allow-ask-for-note", "N");
  links->deliver({{"--connect", "602"}});
  ASSERT_TRUE(settle_until([&] { return page(1)->controller().length() == 1 && host->controller(1)->is_visible(); }));
  page(1)->controller().state().tabs.front().closeHandler();
  ASSERT_TRUE(settle_until([&] { return manager.hiddenWindowIds.count(1) == 1; }));
  EXPECT_EQ(page(1)->controller().length(), 0);
}

TEST_F(AppWindowsTest, ASessionWindowsNewConnectionButtonBringsTheMainWindowBack) {
  links->deliver({{"--file-transfer", "71"}});
  ASSERT_TRUE(settle_until([&] { return page(1) && host->controller(1)->is_visible(); }));
  window->close();  // the main window hides; the file-transfer window stays
  ASSERT_TRUE(settle_until([&] { return !window->isVisible(); }));
  auto* add = host->view(1)->findChild<desktop::widgets::ActionIcon*>(QStringLiteral("addButton"));
  ASSERT_NE(add, nullptr);
  QMouseEvent down(QEvent::MouseButtonPress, QPointF(3, 3), add->mapToGlobal(QPointF(3, 3)), Qt::LeftButton,
                   Qt::LeftButton, Qt::NoModifier);
  QMouseEvent up(QEvent::MouseButtonRelease, QPointF(3, 3), add->mapToGlobal(QPointF(3, 3)), Qt::LeftButton,
                 Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(add, &down);
  QApplication::sendEvent(add, &up);
  ASSERT_TRUE(settle_until([&] { return window->isVisible(); }));
  EXPECT_EQ(launcher->shell().manager.shownWindowIds.count(0), 1u);  // counted as shown again
}

// The upstream build's main window with a newer release known to its core.
class UpstreamMainWindowTest : public AppWindowsTest {
 protected:
  void before_launch() override {
    backdoor->parlane_test_set_app_name("Parlane");
    backdoor->script("main_uri_prefix_sync", {{"result", "parlane://"}});
    backdoor->script("main_is_installed", {{"result", true}});
    backdoor->script("main_get_new_version", {{"result", "1.4.2"}});
  }
};

// The home page's "Login" opens the account's login dialog over the main window, once however often it is pressed.
// The window then goes with the dialog open: the window's dialogs go before the account's, which must not reach
// them afterwards.
TEST_F(UpstreamMainWindowTest, TheHomePagesLoginOpensTheAccountLoginDialogOnce) {
  QPushButton* login = nullptr;
  ASSERT_TRUE(settle_until([&] {
    login = launcher->root()->home()->findChild<QPushButton*>(QStringLiteral("groupLogin"));
    return login != nullptr;
  })) << "the home page offers the login";
  ASSERT_TRUE(login->isEnabled()) << "the app has a login dialog";
  common::OverlayDialogManager& dialogs = launcher->windowDialogs().manager();
  login->click();
  login->click();
  ASSERT_TRUE(settle_until([&] { return dialogs.entry("account-login") != nullptr; }));
  EXPECT_EQ(dialogs.tags().size(), 1u);
  EXPECT_NE(common::find_button(dialogs.top()->body(), "Login"), nullptr);
}

// The home page's left pane shows this computer's ID as the core gives it, grouped, and its one-time password.
TEST_F(UpstreamMainWindowTest, TheHomePageShowsTheIdAndPasswordBoards) {
  QLineEdit* id = nullptr;
  QLineEdit* password = nullptr;
  ASSERT_TRUE(settle_until([&] {
    id = view->findChild<QLineEdit*>(QStringLiteral("idField"));
    password = view->findChild<QLineEdit*>(QStringLiteral("passwordField"));
    return id != nullptr && password != nullptr;
  })) << "the home page holds the boards";
  auto my_id = launcher->bind()->mainGetMyId();
  ASSERT_TRUE(settle_until([&] { return my_id.is_ready(); }));
  const std::string raw = my_id.result().value_or("");
  ASSERT_FALSE(raw.empty());
  ASSERT_TRUE(settle_until([&] { return id->text().toStdString() == common::formatID(raw); }))
      << id->text().toStdString() << " for " << raw;
  ASSERT_TRUE(settle_until([&] { return !password->text().isEmpty() && password->text() != "Generating ..."; }));
}

// The remote-ID field of the home page: typed digits shown grouped, Enter opening the remote session of the id
// without spaces, and a connection started elsewhere in the window showing its id in the field.
TEST_F(UpstreamMainWindowTest, TheRemoteIdFieldConnectsAndShowsTheIdLastConnectedTo) {
  QLineEdit* field = nullptr;
  ASSERT_TRUE(settle_until([&] {
    field = view->findChild<QLineEdit*>(QStringLiteral("remoteIdField"));
    return field != nullptr;
  })) << "the home page holds the remote-ID field";
  // The core's last remote id may be in the field: start from an empty one.
  field->selectAll();
  QTest::keyClick(field, Qt::Key_Backspace);
  QTest::keyClicks(field, "123456789");
  EXPECT_EQ(field->text().toStdString(), "123 456 789");
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(settle_until([&] { return page(1) && page(1)->controller().length() == 1; }));
  EXPECT_EQ(page(1)->controller().state().tabs[0].key, "123456789");
  // A connection started elsewhere in the window (a peer card's) shows its id here.
  auto elsewhere = launcher->shell().connect.connect("222333444");
  ASSERT_TRUE(settle_until([&] { return elsewhere.is_ready(); }));
  EXPECT_EQ(field->text().toStdString(), "222 333 444");
}

// The remote-ID field's suggestions in the window: its first focus asks the core for the recent and discovered
// peers, typing shows the matching recent peers, their online states are asked of the core (the first named online
// through the backdoor), and a press on an entry puts its grouped id into the field.
TEST_F(UpstreamMainWindowTest, TheRemoteIdFieldSuggestsRecentPeersWithTheirOnlineStates) {
  desktop::pages::RemoteIdBox* box = nullptr;
  ASSERT_TRUE(settle_until([&] {
    box = view->findChild<desktop::pages::RemoteIdBox*>(QStringLiteral("remoteIdBox"));
    return box != nullptr && box->suggestionsView() != nullptr;
  })) << "the home page's box has suggestions";
  QLineEdit* field = box->field();
  view->activateWindow();
  field->setFocus(Qt::MouseFocusReason);
  ASSERT_TRUE(settle_until([&] { return !backdoor->calls_of("main_load_recent_peers").empty(); }));
  ASSERT_TRUE(settle_until([&] { return !backdoor->calls_of("main_load_lan_peers").empty(); }))
      << "the discovered peers are asked for";
  ASSERT_TRUE(backdoor->parlane_test_push_global_event(
      "main",
      R"({"name":"load_recent_peers","peers":"[{\"id\":\"987654321\",\"alias\":\"Lab\"},{\"id\":\"555\"}]","ids":"987654321,555,987000"})"));
  ASSERT_TRUE(settle_until([&] { return box->suggestions()->peers().size() == 3; }));
  backdoor->parlane_test_set_online_peers("987654321");
  field->selectAll();
  QTest::keyClick(field, Qt::Key_Backspace);
  QTest::keyClicks(field, "98");
  desktop::pages::AutocompleteOptionsView* list = box->suggestionsView();
  ASSERT_TRUE(list->isVisible());
  ASSERT_EQ(list->tiles().size(), 2u);
  ASSERT_TRUE(settle_until([&] { return !backdoor->calls_of("query_onlines").empty(); }));
  ASSERT_TRUE(settle_until([&] {
    auto tiles = list->tiles();
    if (tiles.size() != 2) return false;
    auto* first = tiles[0]->findChild<QLabel*>(QStringLiteral("onlineDot"));
    auto* second = tiles[1]->findChild<QLabel*>(QStringLiteral("onlineDot"));
    return first->toolTip() == "Online" && second->toolTip() == "Offline";
  })) << "the core finds only the first online";
  QTest::mousePress(list->tiles()[1], Qt::LeftButton);
  EXPECT_EQ(field->text().toStdString(), "987 000");
  EXPECT_FALSE(list->isVisible());
}

// The window's peer tabs store what the user changes in the core's UI options; the window's left Shift (told apart
// from the right one by its key symbol) reaches their range selection.
TEST_F(UpstreamMainWindowTest, ThePeerTabsKeepTheirOptionsInTheCoreAndHearTheLeftShift) {
  bridge::ParlaneImpl* core = launcher->bind();
  ASSERT_NE(core, nullptr);
  auto& neighbours = dynamic_cast<AppNeighbours&>(launcher->neighbours());
  models::PeerTabModel* tabs = neighbours.peerTabModel();
  ASSERT_NE(tabs, nullptr);
  EXPECT_EQ(neighbours.peerTabModel(), tabs) << "one per window";
  EXPECT_EQ(tabs->visibleEnabledOrderedIndexs(), (std::vector<int>{0, 1, 2, 3, 4}));
  tabs->setCurrentTab(1);
  tabs->setTabVisible(1, false);
  EXPECT_EQ(tabs->currentTab(), 0);
  tabs->reorder(0, 3);
  ASSERT_TRUE(settle_until([&] {
    return core->getLocalUiOption("peer-tab-visible").value_or("") == "[true,false,true,true,true]" &&
           core->getLocalUiOption("peer-tab-order").value_or("") == "[1,2,3,0,4]";
  })) << core->getLocalUiOption("peer-tab-order").value_or("");

  // Keys reach a widget of the window's page.
  QLineEdit* field = nullptr;
  ASSERT_TRUE(settle_until([&] {
    field = view->findChild<QLineEdit*>(QStringLiteral("remoteIdField"));
    return field != nullptr;
  }));
  auto key = [&](QEvent::Type type, quint32 keysym) {
    QKeyEvent event(type, Qt::Key_Shift, type == QEvent::KeyPress ? Qt::ShiftModifier : Qt::NoModifier, 50, keysym,
                    0);
    QCoreApplication::sendEvent(field, &event);
  };
  constexpr quint32 kShiftL = 0xffe1, kShiftR = 0xffe2;
  key(QEvent::KeyPress, kShiftR);
  EXPECT_FALSE(tabs->shiftDown()) << "the right Shift does not extend a range";
  key(QEvent::KeyPress, kShiftL);
  EXPECT_TRUE(tabs->shiftDown());
  key(QEvent::KeyRelease, kShiftL);
  EXPECT_FALSE(tabs->shiftDown());
}

// The home page's peer area: the tabs in their order, the recent sessions from the core's load event, and a click on
// the favourites storing the tab and asking the core for its list.
TEST_F(UpstreamMainWindowTest, TheHomePageShowsThePeerTabsOverTheCoresLists) {
  desktop::pages::PeerTabsView* area = nullptr;
  ASSERT_TRUE(settle_until([&] {
    area = view->findChild<desktop::pages::PeerTabsView*>(QStringLiteral("peerTabs"));
    return area != nullptr;
  })) << "the home page holds the peer tabs";
  ASSERT_TRUE(settle_until([&] { return !backdoor->calls_of("main_load_recent_peers").empty(); }))
      << "the recent tab asks for its list";
  auto* recent = dynamic_cast<desktop::pages::PeersView*>(area->currentContent());
  ASSERT_NE(recent, nullptr);
  ASSERT_TRUE(backdoor->parlane_test_push_global_event(
      "main", R"({"name":"load_recent_peers","peers":"[{\"id\":\"987654321\"},{\"id\":\"123\",\"alias\":\"Lab\"}]"})"));
  ASSERT_TRUE(settle_until([&] { return recent->itemModel()->rowCount() == 2; }));
  EXPECT_EQ(recent->itemModel()->peers()[0].id, "987654321") << "the recent sessions keep the core's order";
  ASSERT_TRUE(settle_until([&] { return !backdoor->calls_of("query_onlines").empty(); }))
      << "the shown ids are asked for";
  // The search field filters the list; the layout chosen is stored.
  area->searchField()->setText(QStringLiteral("LAB"));
  EXPECT_EQ(recent->itemModel()->rowCount(), 1);
  area->searchField()->clear();
  EXPECT_EQ(recent->itemModel()->rowCount(), 2);
  auto* layouts = area->findChild<QToolButton*>(QStringLiteral("peerLayout"));
  ASSERT_NE(layouts, nullptr);
  ASSERT_NE(layouts->menu(), nullptr);
  layouts->menu()->actions().back()->trigger();
  EXPECT_EQ(recent->listView()->viewMode(), QListView::ListMode);
  ASSERT_TRUE(settle_until([&] {
    return launcher->bind()->getLocalUiOption("peer-card-ui-type").value_or("") == "2";
  }));

  // Both recent sessions selected and deleted after the confirmation: one removal each, then the list again.
  auto find_tool = [&](const char* name) { return area->findChild<QToolButton*>(QString::fromLatin1(name)); };
  ASSERT_TRUE(settle_until([&] { return find_tool("peerSelect") != nullptr; }));
  find_tool("peerSelect")->click();
  ASSERT_NE(find_tool("selectAll"), nullptr);
  find_tool("selectAll")->click();
  ASSERT_NE(find_tool("selectionDelete"), nullptr);
  backdoor->parlane_test_clear_call_log();
  find_tool("selectionDelete")->click();
  common::OverlayDialogManager& dialogs = launcher->windowDialogs().manager();
  ASSERT_TRUE(settle_until([&] { return dialogs.top() != nullptr; }));
  const common::ButtonNode* ok = common::find_button(dialogs.top()->body(), launcher->windowDialogs().env().tr("OK"));
  ASSERT_NE(ok, nullptr);
  auto press = ok->on_pressed;
  press();
  ASSERT_TRUE(settle_until([&] { return backdoor->calls_of("main_remove_peer").size() == 2; }));
  ASSERT_TRUE(settle_until([&] { return !backdoor->calls_of("main_load_recent_peers").empty(); }));
  ASSERT_TRUE(settle_until([&] {
    auto* tabs = dynamic_cast<AppNeighbours&>(launcher->neighbours()).peerTabModel();
    return !tabs->multiSelectionMode();
  })) << "the mode ends after the deletion";

  QToolButton* fav = nullptr;
  for (const auto& [button, tab] : area->buttons()) {
    if (tab == 1) fav = button;
  }
  ASSERT_NE(fav, nullptr);
  backdoor->parlane_test_clear_call_log();
  fav->click();
  ASSERT_TRUE(settle_until([&] {
    return launcher->bind()->getLocalUiOption("peer-tab-index").value_or("") == "1";
  }));
  auto* favourites = dynamic_cast<desktop::pages::PeersView*>(area->currentContent());
  ASSERT_NE(favourites, nullptr);
  EXPECT_EQ(favourites->shownTip(), launcher->windowDialogs().env().tr("empty_favorite_tip"));
}

// The home page driven as a person would: on the X server through xdotool's real key and pointer events (Debian's
// openbox manages the window), offscreen through Qt's synthesized ones. Typing 123456789 shows it grouped and
// Enter connects to the id without spaces; a right click on the more button of a recent, a favourite and a
// discovered card opens that card's menu; in multi-selection mode a click with the left Shift held selects the
// range from the last click, with the right Shift held only the clicked card.
TEST_F(UpstreamMainWindowTest, KeysAndClicksOfAPersonDriveTheHomePage) {
  const bool x11 = QGuiApplication::platformName() == QStringLiteral("xcb");
  velmora::testing::TempDir wm_logs{"velmora-openbox"};
  std::unique_ptr<velmora::testing::BackgroundProcess> window_manager;
  auto xdotool = [](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    const auto done = velmora::testing::run_process(args);
    EXPECT_EQ(done.exit_code, 0) << done.err;
  };
  if (x11) {
    window_manager = std::make_unique<velmora::testing::BackgroundProcess>(
        std::vector<std::string>{"openbox", "--sm-disable"}, std::map<std::string, std::string>{}, "/dev/null",
        (wm_logs.path() / "openbox.log").string());
    ASSERT_TRUE(spin_until([] { return velmora::testing::run_process({"wmctrl", "-m"}).exit_code == 0; }));
    xdotool({"windowactivate", "--sync", std::to_string(window->winId())});
    ASSERT_TRUE(settle_until([&] { return window->isActiveWindow(); }));
    // The manager frames the window that was shown before it ran, and the window then moves its frame to the place
    // it was given: a click aimed while it still moves lands where the window no longer is.
    ASSERT_TRUE(settle_until([&] { return !window->placing(); }))
        << "the window still moves to its place, now at " << window->frame().x() << "," << window->frame().y();
  }
  // A click (button 1 or 3) at a point of a widget, and keys typed or held.
  Qt::KeyboardModifiers held = Qt::NoModifier;
  auto click = [&](QWidget* widget, QPoint at, int button) {
    if (x11) {
      const QPoint in_window = widget->mapTo(widget->window(), at);
      // Off the window first, so that the move onto the widget is one Qt sees (a move to where the pointer already
      // is makes no event); the press only once Qt has seen the pointer arrive over the widget.
      xdotool({"mousemove", "--sync", "0", "0"});
      xdotool({"mousemove", "--sync", "--window", std::to_string(widget->window()->winId()),
               std::to_string(in_window.x()), std::to_string(in_window.y())});
      EXPECT_TRUE(settle_until([&] { return widget->underMouse(); })) << "the pointer did not reach the widget";
      xdotool({"click", std::to_string(button)});
    } else {
      const Qt::MouseButton which = button == 3 ? Qt::RightButton : Qt::LeftButton;
      QTest::mousePress(widget, which, held, at);
      QTest::mouseRelease(widget, which, held, at);
    }
    backdoor->parlane_test_flush(20);
    QApplication::processEvents();
  };
  auto keys = [&](QWidget* to, const std::string& text) {
    if (x11) {
      xdotool({"type", "--delay", "30", text});
    } else {
      QTest::keyClicks(to, QString::fromStdString(text));
    }
  };
  auto shift = [&](QWidget* to, bool left, bool down) {
    if (x11) {
      // The key's own code: asked for by its symbol, xdotool would hold the left Shift to reach the symbol's level.
      xdotool({down ? "keydown" : "keyup", left ? "50" : "62"});
      return;
    }
    held = down ? Qt::ShiftModifier : Qt::NoModifier;
    QKeyEvent event(down ? QEvent::KeyPress : QEvent::KeyRelease, Qt::Key_Shift, held, left ? 50 : 62,
                    left ? 0xffe1 : 0xffe2, 0);
    QCoreApplication::sendEvent(to, &event);
  };

  QLineEdit* field = nullptr;
  ASSERT_TRUE(settle_until([&] {
    field = view->findChild<QLineEdit*>(QStringLiteral("remoteIdField"));
    return field != nullptr && field->isVisible();
  }));
  field->clear();
  if (x11) {
    // The window manager may still be placing the window it was told to activate: once it stands, activate again.
    ASSERT_TRUE(settle_until([&] {
      return velmora::testing::run_process({"xdotool", "getactivewindow"}).out.find(std::to_string(window->winId())) !=
             std::string::npos;
    }));
    xdotool({"windowactivate", "--sync", std::to_string(window->winId())});
    ASSERT_TRUE(settle_until([&] { return window->isActiveWindow(); }));
  }
  click(field, QPoint(field->width() / 2, field->height() / 2), 1);
  ASSERT_TRUE(settle_until([&] { return field->hasFocus(); }))
      << "the click gave the field the focus; it is with "
      << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : std::string("none"))
      << ", active window " << window->isActiveWindow();
  keys(field, "123456789");
  ASSERT_TRUE(settle_until([&] { return field->text() == QStringLiteral("123 456 789"); }))
      << field->text().toStdString();
  if (x11) {
    xdotool({"key", "Return"});
  } else {
    QTest::keyClick(field, Qt::Key_Return);
  }
  ASSERT_TRUE(settle_until([&] { return page(1) && page(1)->controller().length() == 1; }));
  EXPECT_EQ(page(1)->controller().state().tabs[0].key, "123456789");
  // The session's window and the field's suggestions (a window of their own over the cards) go out of the way.
  host->controller(1)->hide();
  field->clearFocus();
  auto* box = view->findChild<desktop::pages::RemoteIdBox*>(QStringLiteral("remoteIdBox"));
  ASSERT_NE(box, nullptr);
  ASSERT_TRUE(settle_until([&] { return box->suggestionsView() == nullptr || !box->suggestionsView()->isVisible(); }));
  if (x11) {
    xdotool({"windowactivate", "--sync", std::to_string(window->winId())});
    ASSERT_TRUE(settle_until([&] { return window->isActiveWindow(); }));
  }

  // Three card kinds, each with its list from the core.
  auto store = launcher->bind()->mainStoreFav({"444555666"});
  ASSERT_TRUE(settle_until([&] { return store.is_ready(); }));
  ASSERT_TRUE(backdoor->parlane_test_set_lan_peers(R"([{"id":"777888999","hostname":"lab"}])"));
  desktop::pages::PeerTabsView* area = view->findChild<desktop::pages::PeerTabsView*>(QStringLiteral("peerTabs"));
  ASSERT_NE(area, nullptr);
  auto& neighbours = dynamic_cast<AppNeighbours&>(launcher->neighbours());
  models::PeerTabModel* tabs = neighbours.peerTabModel();
  auto card_point = [&](desktop::pages::PeersView* list, int row, bool more) {
    QListView* lv = list->listView();
    QRect card = lv->visualRect(list->itemModel()->index(row));
    const auto layout = lv->viewMode() == QListView::ListMode ? desktop::pages::PeerCardLayout::list
                                                               : desktop::pages::PeerCardLayout::grid;
    if (layout != desktop::pages::PeerCardLayout::list) card.setSize(desktop::pages::peer_card_size(layout));
    return more ? desktop::pages::PeerCardDelegate::controlRect(layout, card).center() : card.center();
  };
  const std::pair<int, const char*> kinds[] = {{1, "444555666"}, {2, "777888999"}, {0, "987654321"}};
  for (const auto& [tab, id] : kinds) {
    area->handleTabSelection(tab);
    auto* list = dynamic_cast<desktop::pages::PeersView*>(area->currentContent());
    ASSERT_NE(list, nullptr);
    if (tab == 0) {
      ASSERT_TRUE(backdoor->parlane_test_push_global_event(
          "main", R"({"name":"load_recent_peers","peers":"[{\"id\":\"987654321\"},{\"id\":\"111\"},{\"id\":\"222\"},{\"id\":\"333\"}]"})"));
    }
    ASSERT_TRUE(settle_until([&] { return list->itemModel()->rowCount() >= 1 && list->listView()->isVisible(); }))
        << "tab " << tab;
    EXPECT_EQ(list->itemModel()->peers()[0].id, id);
    // The list lays its cards out after it is shown: the point is taken once the card is where it stays.
    ASSERT_TRUE(settle_until([&] {
      list->listView()->doItemsLayout();
      return list->listView()->indexAt(card_point(list, 0, true)).row() == 0;
    }));
    click(list->listView()->viewport(), card_point(list, 0, true), 3);
    QMenu* menu = nullptr;
    ASSERT_TRUE(settle_until([&] { return (menu = neighbours.shownPeerMenu()) != nullptr && menu->isVisible(); }))
        << "the menu of tab " << tab;
    EXPECT_FALSE(menu->actions().isEmpty());
    menu->close();
    // Gone from the screen and the pointer's grab before the next card is clicked.
    ASSERT_TRUE(settle_until([&] { return neighbours.shownPeerMenu() == nullptr && !QApplication::activePopupWidget(); }));
  }

  // The recent list of four: a range with the left Shift, a single card with the right one. The window is made
  // large enough for the three cards clicked to stand in its first row (a small window puts one card in a row and
  // the third out of sight).
  auto* recent = dynamic_cast<desktop::pages::PeersView*>(area->currentContent());
  ASSERT_TRUE(settle_until([&] { return recent->itemModel()->rowCount() == 4; }));
  window->resize(1100, 800);
  ASSERT_TRUE(settle_until([&] {
    recent->listView()->doItemsLayout();
    const QPoint third = card_point(recent, 2, false);
    return recent->listView()->viewport()->rect().contains(third) && recent->listView()->indexAt(third).row() == 2;
  })) << "the window is " << window->width() << "x" << window->height();
  for (const bool left : {true, false}) {
    tabs->setMultiSelectionMode(false);
    tabs->setMultiSelectionMode(true);
    ASSERT_TRUE(settle_until([&] { return tabs->multiSelectionMode() && tabs->selectedPeers().empty(); }));
    click(recent->listView()->viewport(), card_point(recent, 0, false), 1);
    ASSERT_TRUE(settle_until([&] { return tabs->selectedPeers().size() == 1; }));
    shift(recent->listView()->viewport(), left, true);
    ASSERT_TRUE(settle_until([&] { return tabs->shiftDown() == left; }));
    click(recent->listView()->viewport(), card_point(recent, 2, false), 1);
    shift(recent->listView()->viewport(), left, false);
    const std::size_t expected = left ? 3 : 2;
    EXPECT_TRUE(settle_until([&] { return tabs->selectedPeers().size() == expected; }))
        << (left ? "Shift_L" : "Shift_R") << " selected " << tabs->selectedPeers().size();
  }
  tabs->setMultiSelectionMode(false);
}

// The discovered tab lists what the stand-in core's backdoor named, after the tab asked for it.
TEST_F(UpstreamMainWindowTest, TheDiscoveredTabListsTheCoresLanPeers) {
  ASSERT_TRUE(backdoor->parlane_test_set_lan_peers(R"([{"id":"555","hostname":"lab-pc"},{"id":"666"}])"));
  desktop::pages::PeerTabsView* area = nullptr;
  ASSERT_TRUE(settle_until([&] {
    area = view->findChild<desktop::pages::PeerTabsView*>(QStringLiteral("peerTabs"));
    return area != nullptr;
  }));
  QToolButton* lan = nullptr;
  for (const auto& [button, tab] : area->buttons()) {
    if (tab == 2) lan = button;
  }
  ASSERT_NE(lan, nullptr);
  lan->click();
  auto* discovered = dynamic_cast<desktop::pages::PeersView*>(area->currentContent());
  ASSERT_NE(discovered, nullptr);
  ASSERT_TRUE(settle_until([&] { return discovered->itemModel()->rowCount() == 2; }))
      << "the tab's view asks the core for its list";
  EXPECT_EQ(discovered->itemModel()->peers()[0].hostname, "lab-pc");
}

// The account tabs over the window's account models: with nobody logged in the address book and the accessible
// devices both offer the login; the address book's tag panel follows the stored "hideAbTagsPanel".
TEST_F(UpstreamMainWindowTest, TheAccountTabsRunOverTheAccountModels) {
  desktop::pages::PeerTabsView* area = nullptr;
  ASSERT_TRUE(settle_until([&] {
    area = view->findChild<desktop::pages::PeerTabsView*>(QStringLiteral("peerTabs"));
    return area != nullptr;
  }));
  auto* book = area->findChild<desktop::pages::AddressBookPageView*>(QStringLiteral("AddressBook"));
  ASSERT_NE(book, nullptr);
  EXPECT_EQ(book->content(), desktop::pages::AddressBookContent::login);
  EXPECT_NE(book->findChild<QPushButton*>(QStringLiteral("abLogin")), nullptr);
  auto* group = area->findChild<desktop::pages::GroupPageView*>(QStringLiteral("MyGroup"));
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->content(), desktop::pages::GroupPageContent::login);
}

// A recent card's menu over the stand-in core: opened from the more button, its entries read from the core when it
// opens (a favourite added shows "Remove from Favorites" next time), the relay switch stored as the peer's option,
// and Delete asking about the grouped id, removing it in the core and asking for the list again.
TEST_F(UpstreamMainWindowTest, ARecentCardsMenuActsOnTheCore) {
  desktop::pages::PeerTabsView* area = nullptr;
  ASSERT_TRUE(settle_until([&] {
    area = view->findChild<desktop::pages::PeerTabsView*>(QStringLiteral("peerTabs"));
    return area != nullptr;
  }));
  auto* recent = dynamic_cast<desktop::pages::PeersView*>(area->currentContent());
  ASSERT_NE(recent, nullptr);
  ASSERT_TRUE(backdoor->parlane_test_push_global_event(
      "main", R"({"name":"load_recent_peers","peers":"[{\"id\":\"987654321\",\"platform\":\"Windows\"}]"})"));
  ASSERT_TRUE(settle_until([&] { return recent->itemModel()->rowCount() == 1; }));
  auto& neighbours = dynamic_cast<AppNeighbours&>(launcher->neighbours());
  auto open_menu = [&]() -> QMenu* {
    QListView* list = recent->listView();
    QRect card = list->visualRect(recent->itemModel()->index(0));
    const auto layout = list->viewMode() == QListView::ListMode ? desktop::pages::PeerCardLayout::list
                                                                 : desktop::pages::PeerCardLayout::grid;
    if (layout != desktop::pages::PeerCardLayout::list) card.setSize(desktop::pages::peer_card_size(layout));
    const QPoint more = desktop::pages::PeerCardDelegate::controlRect(layout, card).center();
    QTest::mousePress(list->viewport(), Qt::RightButton, {}, more);
    QTest::mouseRelease(list->viewport(), Qt::RightButton, {}, more);
    QMenu* menu = nullptr;
    EXPECT_TRUE(settle_until([&] { return (menu = neighbours.shownPeerMenu()) != nullptr; }));
    return menu;
  };
  auto entry = [](QMenu* menu, const std::string& text) -> QAction* {
    for (QAction* action : menu->actions()) {
      if (action->text().toStdString() == text) return action;
    }
    return nullptr;
  };
  const auto tr = [&](const std::string& key) { return launcher->windowDialogs().env().tr(key); };
  QMenu* menu = open_menu();
  ASSERT_NE(menu, nullptr);
  EXPECT_NE(entry(menu, tr("Terminal (Run as administrator)") + " (beta)"), nullptr) << "a Windows peer";
  ASSERT_NE(entry(menu, tr("Add to Favorites")), nullptr);
  entry(menu, tr("Add to Favorites"))->trigger();
  menu->close();
  ASSERT_TRUE(settle_until([&] { return !backdoor->calls_of("main_store_fav").empty(); }));
  auto favourites = launcher->bind()->mainGetFav();
  ASSERT_TRUE(settle_until([&] { return favourites.is_ready(); }));
  auto stored = favourites.result();
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, std::vector<std::string>{"987654321"});
  ASSERT_TRUE(settle_until([&] { return neighbours.shownPeerMenu() == nullptr; }));
  menu = open_menu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(entry(menu, tr("Add to Favorites")), nullptr);
  EXPECT_NE(entry(menu, tr("Remove from Favorites")), nullptr) << "read from the core at each opening";
  QAction* relay = entry(menu, tr("Always connect via relay"));
  ASSERT_NE(relay, nullptr);
  EXPECT_FALSE(relay->isChecked());
  relay->trigger();
  ASSERT_TRUE(settle_until([&] {
    return launcher->bind()->mainGetPeerOptionSync("987654321", "force-always-relay").value_or("") == "Y";
  }));
  menu->close();
  ASSERT_TRUE(settle_until([&] { return neighbours.shownPeerMenu() == nullptr; }));
  menu = open_menu();
  ASSERT_NE(menu, nullptr);
  ASSERT_NE(entry(menu, tr("Delete")), nullptr);
  backdoor->parlane_test_clear_call_log();
  entry(menu, tr("Delete"))->trigger();
  menu->close();
  common::OverlayDialogManager& dialogs = launcher->windowDialogs().manager();
  ASSERT_TRUE(settle_until([&] { return dialogs.top() != nullptr; }));
  const common::ButtonNode* ok = common::find_button(dialogs.top()->body(), tr("OK"));
  ASSERT_NE(ok, nullptr);
  auto press = ok->on_pressed;
  press();
  ASSERT_TRUE(settle_until([&] { return backdoor->calls_of("main_remove_peer").size() == 1; }));
  ASSERT_TRUE(settle_until([&] { return !backdoor->calls_of("main_load_recent_peers").empty(); }));
}

// A card's administrator terminal for a peer whose terminal window is open already starts no window: the request is
// cleared again, so that the next terminal window is an ordinary one.
TEST_F(UpstreamMainWindowTest, AnAdministratorTerminalIntoAnOpenTerminalWindowLeavesNoRequestBehind) {
  desktop::pages::PeerTabsView* area = nullptr;
  ASSERT_TRUE(settle_until([&] {
    area = view->findChild<desktop::pages::PeerTabsView*>(QStringLiteral("peerTabs"));
    return area != nullptr;
  }));
  auto* recent = dynamic_cast<desktop::pages::PeersView*>(area->currentContent());
  ASSERT_NE(recent, nullptr);
  ASSERT_TRUE(backdoor->parlane_test_push_global_event(
      "main", R"({"name":"load_recent_peers","peers":"[{\"id\":\"987654321\",\"platform\":\"Windows\"}]"})"));
  ASSERT_TRUE(settle_until([&] { return recent->itemModel()->rowCount() == 1; }));
  links->deliver({{"--terminal", "987654321"}});
  ASSERT_TRUE(settle_until([&] { return page(1) != nullptr; }));
  EXPECT_FALSE(page(1)->terminalAdmin());
  const std::vector<ui_engine::WindowId> windows_before = launcher->shell().manager.terminalWindowIds;

  auto& neighbours = dynamic_cast<AppNeighbours&>(launcher->neighbours());
  QListView* list = recent->listView();
  QRect card = list->visualRect(recent->itemModel()->index(0));
  card.setSize(desktop::pages::peer_card_size(desktop::pages::PeerCardLayout::grid));
  const QPoint more = desktop::pages::PeerCardDelegate::controlRect(desktop::pages::PeerCardLayout::grid, card).center();
  QTest::mousePress(list->viewport(), Qt::LeftButton, {}, more);
  QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, more);
  QMenu* menu = nullptr;
  ASSERT_TRUE(settle_until([&] { return (menu = neighbours.shownPeerMenu()) != nullptr; }));
  const std::string label = launcher->windowDialogs().env().tr("Terminal (Run as administrator)") + " (beta)";
  QAction* admin = nullptr;
  for (QAction* action : menu->actions()) {
    if (action->text().toStdString() == label) admin = action;
  }
  ASSERT_NE(admin, nullptr);
  backdoor->parlane_test_clear_call_log();
  admin->trigger();
  menu->close();
  ASSERT_TRUE(settle_until([&] { return backdoor->calls_of("main_set_env").size() == 2; }))
      << "set for the terminal, then cleared";
  EXPECT_EQ(launcher->bind()->mainGetEnv("IS_TERMINAL_ADMIN").value_or("?"), "");
  EXPECT_EQ(launcher->shell().manager.terminalWindowIds, windows_before) << "the open window took it";

  links->deliver({{"--terminal", "123456"}});
  ASSERT_TRUE(settle_until([&] { return launcher->shell().manager.terminalWindowIds.size() == windows_before.size() + 1; }));
  ASSERT_TRUE(settle_until([&] { return page(launcher->shell().manager.terminalWindowIds.back()) != nullptr; }));
  EXPECT_FALSE(page(launcher->shell().manager.terminalWindowIds.back())->terminalAdmin());
}

// The connection page hears the main window's close request and tells the core.
TEST_F(UpstreamMainWindowTest, TheMainWindowsCloseRequestReachesTheCore) {
  ASSERT_TRUE(settle_until([&] { return view->findChild<QLineEdit*>(QStringLiteral("remoteIdField")) != nullptr; }));
  backdoor->parlane_test_clear_call_log();
  window->set_prevent_close(true);
  window->close();
  ASSERT_TRUE(settle_until([&] { return !backdoor->calls_of("main_on_main_window_close").empty(); }));
}

// The status strip under the peers: the service stopped by its option shows so, and "Start service" goes through
// the super-user check of an installed build, whose refusal leaves the service stopped.
TEST_F(UpstreamMainWindowTest, TheStatusStripShowsAStoppedServiceAndStartsIt) {
  // The home page may be built again when the service state changes: the strip is looked up each time.
  auto strip = [&] { return view->findChild<desktop::pages::OnlineStatusView*>(); };
  auto shows = [&](const std::string& message) { return strip() != nullptr && strip()->look().message == message; };
  ASSERT_TRUE(settle_until([&] { return strip() != nullptr; })) << "the home page holds the status strip";
  EXPECT_NE(view->findChild<QFrame*>(QStringLiteral("statusDivider")), nullptr) << "under a line";
  auto stop = launcher->bind()->mainSetOption("stop-service", "Y");
  ASSERT_TRUE(settle_until([&] { return stop.is_ready(); }));
  ASSERT_TRUE(settle_until([&] { return shows("Service is not running"); }));
  ASSERT_TRUE(strip()->startLink()->isVisible());
  // This build counts as installed: the start asks the core for the super-user check first.
  QTest::mouseClick(strip()->startLink(), Qt::LeftButton);
  ASSERT_TRUE(settle_until([&] { return !backdoor->calls_of("main_check_super_user_permission").empty(); }));
  // The stand-in cannot prove administrator rights: the service stays stopped, and the strip says so.
  auto option = launcher->bind()->mainGetOption("stop-service");
  ASSERT_TRUE(settle_until([&] { return option.is_ready(); }));
  EXPECT_EQ(option.result().value_or("?"), "Y");
  EXPECT_TRUE(shows("Service is not running"));
}

TEST_F(UpstreamMainWindowTest, TheHomePagesUpdateCardOpensTheDownloadDialogOverTheMainWindow) {
  auto* cards = view->findChild<desktop::pages::HelpCardsView*>();
  ASSERT_NE(cards, nullptr) << "the home page holds the help cards";
  EXPECT_EQ(cards->card(), nullptr) << "no card before the core names a newer release";

  // The core's answer to the update check brings the card.
  const std::string page_url = "https://example.invalid/releases/tag/1.4.2";
  ASSERT_TRUE(backdoor->parlane_test_push_global_event(
      "main", (R"({"name":"check_software_update_finish","url":")" + page_url + R"("})").c_str()));
  ASSERT_TRUE(settle_until([&] { return cards->card() != nullptr && cards->card()->isVisible(); }));
  auto* update = cards->card()->findChild<QPushButton*>();
  ASSERT_NE(update, nullptr);

  // Update: the core names the release's file, the download dialog opens over the main window and starts it.
  backdoor->script("main_get_common_sync", {{"result", "app-1.4.2.dmg"}, {"times", 1}});
  common::OverlayDialogManager& dialogs = launcher->windowDialogs().manager();
  update->click();
  ASSERT_NE(dialogs.top(), nullptr);
  const auto* title = dialogs.top()->body().title ? std::get_if<common::TextNode>(&dialogs.top()->body().title->v) : nullptr;
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text, "Downloading Parlane") << "the name's braces filled";
  ASSERT_NE(launcher->windowDialogs().overlay(), nullptr);
  EXPECT_TRUE(settle_until([&] { return launcher->windowDialogs().overlay()->isVisible(); }));
  ASSERT_TRUE(settle_until([&] {
    for (const auto& call : backdoor->calls_of("main_set_common")) {
      if (call["args"]["key"] == "download-new-version") {
        EXPECT_EQ(call["args"]["value"], "https://example.invalid/releases/download/1.4.2/app-1.4.2.dmg");
        return true;
      }
    }
    return false;
  }));

  // The stand-in core cannot download: its failure ends in the error box with a way to retry.
  ASSERT_TRUE(settle_until([&] { return dialogs.entry("custom-nocancel-nook-hasclose-Error-Error") != nullptr; }));
  EXPECT_NE(common::find_button(dialogs.top()->body(), "Retry"), nullptr);
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& line) {
    return line.find("Download new version error: the stand-in core downloads nothing") != std::string::npos;
  }));
  dialogs.dismissAll();
}

// The window, its launcher and its event registry go while the download dialog is open. The dialog's progress
// ends after the registry (while the window's view goes) and lets go of its two events then; that must not reach
// the registry, which is freed by then: a crash, or a plain build going on as if nothing happened. The registry
// logs every change into the window's log, which this test keeps, so a call that still gets through shows there.
TEST_F(UpstreamMainWindowTest, TheMainWindowGoesWhileItsDownloadDialogIsOpen) {
  auto* cards = view->findChild<desktop::pages::HelpCardsView*>();
  ASSERT_NE(cards, nullptr);
  ASSERT_TRUE(backdoor->parlane_test_push_global_event(
      "main", R"({"name":"check_software_update_finish","url":"https://example.invalid/releases/tag/1.4.2"})"));
  ASSERT_TRUE(settle_until([&] { return cards->card() != nullptr && cards->card()->isVisible(); }));
  backdoor->script("main_get_common_sync", {{"result", "app-1.4.2.dmg"}, {"times", 1}});
  cards->card()->findChild<QPushButton*>()->click();
  ASSERT_NE(launcher->windowDialogs().manager().top(), nullptr);
  const auto registry_changes = [&](std::size_t from) {
    std::vector<std::string> changes;
    for (std::size_t i = from; i < logs.size(); ++i) {
      if (logs[i].starts_with("registerEventHandler ") || logs[i].starts_with("unregisterEventHandler ")) {
        changes.push_back(logs[i]);
      }
    }
    return changes;
  };
  const std::vector<std::string> listening = registry_changes(0);
  ASSERT_FALSE(listening.empty());
  ASSERT_EQ(listening.back(), "registerEventHandler extract-update-dmg extract-update-dmg")
      << "the progress listens to the core's events through the window's registry";

  const std::size_t lines_before_the_end = logs.size();
  {
    // A call through the adapter, or anything else of the window, after it was freed is a crash in this build too.
    const PoisonedFrees poisoned;
    host.reset();
    window.reset();
    launcher = nullptr;
    view = nullptr;
    for (int i = 0; i < 20; ++i) {
      backdoor->parlane_test_flush(200);
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
  }
  EXPECT_EQ(registry_changes(lines_before_the_end), std::vector<std::string>{})
      << "the dialog's progress reached the registry of a window that went";
}

// A view that listens to nothing and counts its paints.
class PaintCounter : public QWidget {
 public:
  using QWidget::QWidget;
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent*) override { ++paints; }
};

TEST_F(AppWindowsTest, RebuildRequestsRedrawTheWholeWindow) {
  ASSERT_NE(launcher->root(), nullptr);
  auto* plain = new PaintCounter(launcher->root()->home());
  plain->resize(20, 20);
  plain->show();
  ASSERT_TRUE(settle_until([&] { return plain->paints > 0; }));
  const int before = plain->paints;
  launcher->shell().geometry.reloadCurrentWindow();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(),
                          [](const std::string& line) { return line == "=====Global State Rebuild (win-main)====="; }));
  EXPECT_FALSE(std::any_of(logs.begin(), logs.end(), [](const std::string& line) {
    return line.find("global BuildContext does not exist") != std::string::npos;
  })) << "the main window's root answers the request";
  EXPECT_TRUE(settle_until([&] { return plain->paints > before; })) << "a view that listens to nothing is drawn again";
}

// An id that a link names (a web page can open such a link) is text wherever a window shows it: its tab, the tab's
// tooltip, the page. Taken for markup, an image tag in it made Qt load any file it names (/dev/zero read memory
// full and ended the app) and sized the line as it asked.
TEST_F(AppWindowsTest, AnIdALinkNamesShowsAsText) {
  // Ids lose their blanks on the way, so the markup here has none. A remote-desktop page names its peer (a terminal
  // tab's page is the terminal alone).
  const std::string id = "<b>55</b>";
  links->deliver({{"--connect", id}});
  ASSERT_TRUE(settle_until([&] { return page(1) != nullptr && host->controller(1)->is_visible(); }));
  int shown = 0;
  for (QLabel* label : host->view(1)->window()->findChildren<QLabel*>()) {
    if (!label->text().contains(QStringLiteral("<b>")) && !label->toolTip().contains(QStringLiteral("<b>"))) continue;
    SCOPED_TRACE(label->objectName().toStdString() + ": " + label->text().toStdString());
    ++shown;
    EXPECT_EQ(velmora::testing_qt::drawn_text(label->text(), label->textFormat()), label->text());
    EXPECT_LT(label->sizeHint().height(), 100);
    if (!label->toolTip().isEmpty()) {
      EXPECT_TRUE(velmora::testing_qt::drawn_text(label->toolTip(), Qt::AutoText).contains(QString::fromStdString(id)));
    }
  }
  EXPECT_GE(shown, 2) << "the tab and the page show the id";
}


std::vector<std::string> tab_keys(desktop::pages::SessionTabHost& page) {
  std::vector<std::string> keys;
  for (const auto& tab : page.controller().state().tabs) keys.push_back(tab.key);
  return keys;
}

// A terminal window holds one tab per remote terminal, numbered in the window: links and the Super key's shortcuts
// add terminals of a peer, Alt and the arrows move between them, a digit selects one, and "active_session" only
// counts the selected tab. Each tab runs a bash of its own in the stand-in core.
TEST_F(AppWindowsTest, ATerminalWindowNumbersItsTerminalsAndTakesItsShortcuts) {
  {
    auto alias = launcher->bind()->mainSetPeerOption("56", "alias", "Office");
    ASSERT_TRUE(settle_until([&] { return alias.is_ready(); }));
  }
  links->deliver({{"--terminal", "55"}});
  ASSERT_TRUE(settle_until([&] { return page(1) && host->controller(1)->is_visible(); }));
  desktop::pages::SessionTabHost& terminals = *page(1);
  // A second link to the same peer only brings its window forward (the hub asks "active_session" first); a
  // "new_terminal" for it adds the next terminal.
  {
    auto call = terminals.handle("new_terminal", runtime::Value(std::string(R"({"id": "55"})")), 0);
    ASSERT_TRUE(settle_until([&] { return call.is_ready() && terminals.controller().length() == 2; }));
  }
  {
    auto call = terminals.handle("new_terminal", runtime::Value(std::string(R"({"id": "56"})")), 0);
    ASSERT_TRUE(settle_until([&] { return call.is_ready() && terminals.controller().length() == 3; }));
  }
  EXPECT_EQ(tab_keys(terminals), (std::vector<std::string>{"55_1", "55_2", "56_3"}));
  const auto& tabs = terminals.controller().state().tabs;
  EXPECT_EQ(tabs[0].label, "55 #1");
  EXPECT_EQ(tabs[2].label, "Office #3");
  EXPECT_EQ(terminals.controller().state().selected, 2);

  QWidget* bar = &terminals.tabBar();
  // Super+T: another terminal of the selected tab's peer, with the next number.
  QTest::keyClick(bar, Qt::Key_T, Qt::MetaModifier);
  ASSERT_TRUE(settle_until([&] { return terminals.controller().length() == 4; }));
  EXPECT_EQ(tab_keys(terminals).back(), "56_4");
  EXPECT_EQ(terminals.controller().state().selected, 3);

  struct Step {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int selected;
  };
  const std::vector<Step> steps = {
      {Qt::Key_Right, Qt::AltModifier, 3},  // the last tab stays
      {Qt::Key_Left, Qt::AltModifier, 2},   {Qt::Key_1, Qt::MetaModifier, 0},
      {Qt::Key_Left, Qt::AltModifier, 0},   // the first tab stays
      {Qt::Key_4, Qt::MetaModifier, 3},     {Qt::Key_5, Qt::MetaModifier, 3},  // no fifth tab
      {Qt::Key_2, Qt::MetaModifier, 1},
  };
  const auto title_of = [&](const std::string& key) {
    return QString::fromStdString(sub_launchers.at(host->view(1))->shell().geometry.getWindowNameWithId(key));
  };
  int previous = terminals.controller().state().selected;
  for (const Step& step : steps) {
    SCOPED_TRACE(QKeySequence(step.key | step.modifiers).toString().toStdString());
    QTest::keyClick(bar, step.key, step.modifiers);
    EXPECT_EQ(terminals.controller().state().selected, step.selected);
    if (step.selected == previous) continue;
    previous = step.selected;
    // A tab selected by a shortcut titles the window.
    const std::string selected = terminals.controller().state().tabs[static_cast<std::size_t>(step.selected)].key;
    EXPECT_TRUE(settle_until([&] { return host->view(1)->window()->windowTitle() == title_of(selected); }))
        << host->view(1)->window()->windowTitle().toStdString() << " for " << selected;
  }

  // "active_session" answers for the selected tab's peer only.
  auto ask = [&](const std::string& peer) {
    auto call = terminals.handle("active_session", runtime::Value(std::string(peer)), 0);
    EXPECT_TRUE(settle_until([&] { return call.is_ready(); }));
    if (!call.is_ready()) return false;
    const bool* answer = call.result().as_bool();
    return answer != nullptr && *answer;
  };
  EXPECT_TRUE(ask("55"));
  EXPECT_FALSE(ask("56"));

  // Super+W closes the selected tab (55_2) while there are others.
  QTest::keyClick(bar, Qt::Key_W, Qt::MetaModifier);
  ASSERT_TRUE(settle_until([&] { return terminals.controller().length() == 3; }));
  EXPECT_EQ(tab_keys(terminals), (std::vector<std::string>{"55_1", "56_3", "56_4"}));
}

// Restoring a peer's persistent terminals adds the missing ones in ascending order, 300 ms apart, into a window
// that shows that peer; the window's next terminal then takes the number after them.
TEST_F(AppWindowsTest, RestoredTerminalsComeInOrderIntoAWindowShowingThePeer) {
  links->deliver({{"--terminal", "77"}});
  ASSERT_TRUE(settle_until([&] { return page(1) && host->controller(1)->is_visible(); }));
  desktop::pages::SessionTabHost& terminals = *page(1);
  struct Request {
    std::string json;
    std::string logged;  // what the window logs instead of restoring
  };
  const std::vector<Request> ignored = {
      {R"({"peer_id": "78", "persistent_sessions": [2]})", "[TerminalTabPage] Skip restore: no seed tab for peer 78"},
      {"[1, 2", "Error parsing JSON arguments in _restoreSessions: not a JSON object: [1, 2"},
  };
  for (const Request& request : ignored) {
    SCOPED_TRACE(request.json);
    auto call = terminals.handle("restore_terminal_sessions", runtime::Value(std::string(request.json)), 0);
    ASSERT_TRUE(settle_until([&] { return call.is_ready(); }));
    EXPECT_TRUE(settle_until([&] { return std::find(logs.begin(), logs.end(), request.logged) != logs.end(); }));
    EXPECT_EQ(terminals.controller().length(), 1);
  }
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> added;
  auto call = terminals.handle("restore_terminal_sessions",
                               runtime::Value(std::string(R"({"peer_id": "", "persistent_sessions": [3, 1, "x", 2, 1]})")), 0);
  ASSERT_TRUE(settle_until([&] {
    const auto keys = tab_keys(terminals);
    if (keys.size() > added.size() + 1) added.emplace_back(keys.back(), std::chrono::steady_clock::now());
    return keys.size() >= 3;
  }));
  EXPECT_TRUE(call.is_ready()) << "the handler does not wait for the restoring";
  EXPECT_EQ(tab_keys(terminals), (std::vector<std::string>{"77_1", "77_2", "77_3"}));
  ASSERT_EQ(added.size(), 2u);
  EXPECT_GE(added[1].second - added[0].second, std::chrono::milliseconds(290));
  QTest::keyClick(&terminals.tabBar(), Qt::Key_T, Qt::MetaModifier);
  ASSERT_TRUE(settle_until([&] { return terminals.controller().length() == 4; }));
  EXPECT_EQ(tab_keys(terminals).back(), "77_4");
}

// The terminal and file-transfer windows log every window method, with a password and a connection token masked;
// "onDestroy" empties the window without closing it.
TEST_F(AppWindowsTest, SessionWindowMethodsAreLoggedWithoutSecretsAndOnDestroyEmptiesTheWindow) {
  auto& manager = launcher->shell().manager;
  links->deliver({{"--terminal", "88"}});
  ASSERT_TRUE(settle_until([&] { return page(1) && host->controller(1)->is_visible(); }));
  links->deliver({{"velmora://file-transfer/89"}});
  ASSERT_TRUE(settle_until([&] { return manager.fileTransferWindowIds.size() == 1; }));
  const auto files_id = manager.fileTransferWindowIds.front();
  ASSERT_TRUE(settle_until([&] { return page(files_id) != nullptr; }));
  struct Case {
    desktop::pages::SessionTabHost* window;
    std::string method;
    std::string logged;
  };
  const std::string request = R"({"id":"90","password":"hush","connToken":"tok-secret","forceRelay":false})";
  const std::string masked = R"({"id":"90","password":"***","connToken":"***","forceRelay":false})";
  const std::vector<Case> cases = {
      {page(1), "new_terminal", "[Remote Terminal] call new_terminal with args " + masked + " from window 0"},
      {page(files_id), "new_file_transfer",
       "[FileTransfer] call new_file_transfer with args " + masked + " from window 0 to " + std::to_string(files_id)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    logs.clear();
    auto call = c.window->handle(c.method, runtime::Value(std::string(request)), 0);
    ASSERT_TRUE(settle_until([&] { return call.is_ready() && c.window->controller().length() == 2; }));
    EXPECT_NE(std::find(logs.begin(), logs.end(), c.logged), logs.end());
    for (const auto& line : logs) {
      EXPECT_EQ(line.find("hush"), std::string::npos) << line;
      EXPECT_EQ(line.find("tok-secret"), std::string::npos) << line;
    }
    auto destroy = c.window->handle("onDestroy", runtime::Value(), 0);
    ASSERT_TRUE(settle_until([&] { return destroy.is_ready(); }));
    EXPECT_EQ(c.window->controller().length(), 0);
  }
  EXPECT_EQ(host->sub_window_ids().size(), 2u) << "the emptied windows stay";
}


desktop::pages::TerminalTab* terminal_tab(desktop::pages::SessionTabHost& terms, const std::string& key) {
  const int index = terms.controller().indexOf(key);
  if (index < 0) return nullptr;
  return dynamic_cast<desktop::pages::TerminalTab*>(terms.controller().state().tabs[static_cast<std::size_t>(index)].page.data());
}

std::string terminal_screen(desktop::pages::TerminalTab& tab) {
  std::string out;
  const auto& t = tab.page().terminal();
  for (std::size_t y = 0; y < t.rows(); ++y) {
    for (char32_t ch : t.buffer().row(y).text(0, t.cols(), true)) velmora::append_utf8(out, ch);
    out += "\n";
  }
  return out;
}

// A tab's close button pressed: its handler runs from the event loop, as a click's does (a page removed outside
// any event handler would wait for the next event loop to be deleted).
void press_close(desktop::pages::SessionTabHost& terms, const std::string& key) {
  QMetaObject::invokeMethod(
      qApp,
      [&terms, key] {
        const int index = terms.controller().indexOf(key);
        if (index >= 0) terms.controller().state().tabs[static_cast<std::size_t>(index)].closeHandler();
      },
      Qt::QueuedConnection);
}

std::vector<std::int64_t> closed_terminals(bridge::testing::Backdoor& backdoor) {
  std::vector<std::int64_t> ids;
  for (const auto& call : backdoor.calls_of("session_close_terminal")) ids.push_back(call["args"]["terminalId"]);
  return ids;
}

// The terminal tabs of one peer share one terminal session: the first waits behind "Connecting..." for the peer,
// a further one opens at once. Closing a tab closes its remote terminal unless the peer keeps it ("Keep terminal
// sessions on disconnect" in the tab's menu): then only a tab that is not the peer's last closes it. A kept terminal
// comes back as a tab with the next connection to the peer, showing what its shell wrote meanwhile.
TEST_F(AppWindowsTest, TerminalTabsShareTheirPeersConnectionAndKeptTerminalsComeBack) {
  links->deliver({{"--terminal", "55"}});
  ASSERT_TRUE(settle_until([&] { return page(1) && host->controller(1)->is_visible(); }));
  desktop::pages::SessionTabHost& terms = *page(1);
  models::TerminalConnectionManager& connections = *terms.terminalConnections();
  desktop::pages::TerminalTab* first = terminal_tab(terms, "55_1");
  ASSERT_NE(first, nullptr);
  models::FFI& connection = first->session();
  // The first connection is gone before the last one is made, and the allocator may give the new one its address:
  // connections are told apart by their session ids.
  const std::string first_connection_id = connection.sessionId().text();
  EXPECT_EQ(connections.getTerminalCount("55"), 1);
  ASSERT_TRUE(settle_until([&] { return connection.dialogManager().top() != nullptr; }));
  const std::vector<std::string> texts = common::shown_texts(connection.dialogManager().top()->body());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Connecting..."), texts.end());
  EXPECT_EQ(first->page().model().state().get(), models::TerminalState::closed);
  const std::string info = R"({"name":"peer_info","username":"u","hostname":"h","platform":"Linux","version":"1.4.0",)"
                           R"("displays":"[]","current_display":"0","sas_enabled":"false","features":"{}",)"
                           R"("resolutions":"{\"resolutions\":[]}","platform_additions":"{}"})";
  ASSERT_TRUE(backdoor->parlane_test_push_session_event(connection.sessionId().text().c_str(), info.c_str()));
  ASSERT_TRUE(settle_until([&] { return first->page().model().state().get() == models::TerminalState::open; }));
  EXPECT_EQ(connection.dialogManager().top(), nullptr) << "the peer's answer takes the dialog away";

  // A second terminal of the peer: the same session, open without the peer answering again.
  auto added = terms.handle("new_terminal", runtime::Value(std::string(R"({"id": "55"})")), 0);
  ASSERT_TRUE(settle_until([&] { return added.is_ready() && terminal_tab(terms, "55_2") != nullptr; }));
  desktop::pages::TerminalTab* second = terminal_tab(terms, "55_2");
  EXPECT_EQ(&second->session(), &connection);
  EXPECT_EQ(connections.getTerminalCount("55"), 2);
  ASSERT_TRUE(settle_until([&] { return second->page().model().state().get() == models::TerminalState::open; }));
  EXPECT_EQ(connection.dialogManager().top(), nullptr);
  auto other = terms.handle("new_terminal", runtime::Value(std::string(R"({"id": "56"})")), 0);
  ASSERT_TRUE(settle_until([&] { return other.is_ready() && terminal_tab(terms, "56_3") != nullptr; }));
  desktop::pages::TerminalTab* third = terminal_tab(terms, "56_3");
  EXPECT_NE(&third->session(), &connection);
  ASSERT_TRUE(backdoor->parlane_test_push_session_event(third->session().sessionId().text().c_str(), info.c_str()));
  ASSERT_TRUE(settle_until([&] { return third->page().model().state().get() == models::TerminalState::open; }));

  // Not kept: closing one of the peer's tabs closes its remote terminal and keeps the connection.
  press_close(terms, "55_2");
  ASSERT_TRUE(settle_until([&] { return terms.controller().indexOf("55_2") < 0 && connections.getTerminalCount("55") == 1; }));
  EXPECT_EQ(closed_terminals(*backdoor), (std::vector<std::int64_t>{2}));
  EXPECT_TRUE(connections.hasConnection("55"));

  // The tab menu: a key that names no terminal has none; "New tab" adds a terminal of the menu's peer (another
  // peer's tab is selected); the switch flips the peer's option and shows it.
  EXPECT_EQ(terms.terminalTabMenu("55"), nullptr);
  terms.controller().jumpToByKey("56_3");
  {
    std::unique_ptr<QMenu> menu(terms.terminalTabMenu("55_1"));
    ASSERT_NE(menu, nullptr);
    auto* keep = menu->findChild<QCheckBox*>(QStringLiteral("keepTerminalSessions"));
    ASSERT_NE(keep, nullptr);
    EXPECT_FALSE(keep->isChecked());
    keep->click();
    ASSERT_TRUE(settle_until([&] {
      return launcher->bind()->sessionGetToggleOptionSync(connection.sessionId(), "terminal-persistent").value_or(false);
    }));
    QAction* add = menu->findChild<QAction*>(QStringLiteral("newTab"));
    ASSERT_NE(add, nullptr);
    add->trigger();
    ASSERT_TRUE(settle_until([&] { return terminal_tab(terms, "55_4") != nullptr; }));
  }
  {
    std::unique_ptr<QMenu> menu(terms.terminalTabMenu("55_1"));
    EXPECT_TRUE(menu->findChild<QCheckBox*>(QStringLiteral("keepTerminalSessions"))->isChecked());
  }
  ASSERT_TRUE(settle_until([&] { return terminal_tab(terms, "55_4")->page().model().state().get() == models::TerminalState::open; }));

  // Kept: of the peer's two tabs the closed one's terminal ends; the last one's stays on the peer, with its shell
  // writing on after the tab (and the connection) went.
  press_close(terms, "55_4");
  ASSERT_TRUE(settle_until([&] { return terms.controller().indexOf("55_4") < 0 && connections.getTerminalCount("55") == 1; }));
  EXPECT_EQ(closed_terminals(*backdoor), (std::vector<std::int64_t>{2, 4}));
  // The shell writes once the test says so, after its session closed.
  const std::filesystem::path marks = std::filesystem::temp_directory_path() / ("kept-" + std::to_string(::getpid()));
  std::filesystem::remove_all(marks);
  std::filesystem::create_directories(marks);
  first->page().model().sendInput("while [ ! -e " + (marks / "go").string() + " ]; do sleep 0.05; done; echo LA''TER; touch " +
                                  (marks / "done").string() + "\r");
  const std::size_t session_closes = backdoor->calls_of("session_close").size();
  press_close(terms, "55_1");
  // The tab's page goes after the removal, and the connection with it.
  ASSERT_TRUE(settle_until([&] { return terms.controller().indexOf("55_1") < 0 && !connections.hasConnection("55"); }));

  EXPECT_EQ(closed_terminals(*backdoor), (std::vector<std::int64_t>{2, 4}));
  EXPECT_EQ(connections.getTerminalCount("55"), 0);
  ASSERT_TRUE(settle_until([&] { return backdoor->calls_of("session_close").size() > session_closes; }));
  std::ofstream(marks / "go").put('\n');
  ASSERT_TRUE(settle_until([&] { return std::filesystem::exists(marks / "done"); }));

  // The next connection to the peer: its new terminal 5 is told of the kept terminal 1, which comes back as a tab
  // with the output of the meantime.
  auto again = terms.handle("new_terminal", runtime::Value(std::string(R"({"id": "55"})")), 0);
  ASSERT_TRUE(settle_until([&] { return again.is_ready() && terminal_tab(terms, "55_5") != nullptr; }));
  desktop::pages::TerminalTab* fifth = terminal_tab(terms, "55_5");
  ASSERT_NE(fifth->session().sessionId().text(), first_connection_id);
  ASSERT_TRUE(backdoor->parlane_test_push_session_event(fifth->session().sessionId().text().c_str(), info.c_str()));
  ASSERT_TRUE(settle_until([&] { return terminal_tab(terms, "55_1") != nullptr; }));
  desktop::pages::TerminalTab* restored = terminal_tab(terms, "55_1");
  EXPECT_EQ(&restored->session(), &fifth->session());
  terms.controller().jumpToByKey("55_1");
  ASSERT_TRUE(settle_until([&] { return terminal_screen(*restored).find("LATER") != std::string::npos; }))
      << terminal_screen(*restored);

  // The window's close with the option off for 56: its terminal is closed; 55 keeps its own.
  logs.clear();
  auto closing = terms.handle("onDestroy", runtime::Value(), 0);
  ASSERT_TRUE(settle_until([&] { return closing.is_ready(); }));
  EXPECT_EQ(terms.controller().length(), 0);
  EXPECT_EQ(closed_terminals(*backdoor), (std::vector<std::int64_t>{2, 4, 3}));
  EXPECT_EQ(std::find(logs.begin(), logs.end(), "[TerminalTabPage] Session cleanup timed out for batch close"), logs.end());
  std::filesystem::remove_all(marks);
}

// Cancelling "Connecting..." ends the connection, and in a terminal window that is every tab and the terms.
TEST_F(AppWindowsTest, CancellingConnectingClosesTheTerminalWindow) {
  links->deliver({{"--terminal", "57"}});
  ASSERT_TRUE(settle_until([&] { return page(1) && host->controller(1)->is_visible(); }));
  desktop::pages::SessionTabHost& terms = *page(1);
  // The tab shows "Connecting..." once it is first shown, before another tab takes the window.
  common::OverlayDialogManager& dialogs = terminal_tab(terms, "57_1")->session().dialogManager();
  ASSERT_TRUE(settle_until([&] { return dialogs.top() != nullptr; }));
  auto added = terms.handle("new_terminal", runtime::Value(std::string(R"({"id": "58"})")), 0);
  ASSERT_TRUE(settle_until([&] { return added.is_ready() && terms.controller().length() == 2; }));
  const common::ButtonNode* cancel = common::find_button(dialogs.top()->body(), "Cancel");
  ASSERT_NE(cancel, nullptr);
  auto pressed = cancel->on_pressed;
  pressed();
  EXPECT_TRUE(settle_until([&] { return !host->controller(1) || !host->controller(1)->is_visible(); }));
}


// A peer that never answers a terminal's close does not hold the window: the batch of clean-ups is bounded.
TEST_F(AppWindowsTest, ClosingTheTerminalWindowWaitsBoundedForAPeerThatDoesNotAnswer) {
  links->deliver({{"--terminal", "59"}});
  ASSERT_TRUE(settle_until([&] { return page(1) && host->controller(1)->is_visible(); }));
  desktop::pages::SessionTabHost& terms = *page(1);
  desktop::pages::TerminalTab* tab = terminal_tab(terms, "59_1");
  ASSERT_NE(tab, nullptr);
  const std::string info = R"({"name":"peer_info","username":"u","hostname":"h","platform":"Linux","version":"1.4.0",)"
                           R"("displays":"[]","current_display":"0","features":"{}","platform_additions":"{}"})";
  ASSERT_TRUE(backdoor->parlane_test_push_session_event(tab->session().sessionId().text().c_str(), info.c_str()));
  ASSERT_TRUE(settle_until([&] { return tab->page().model().state().get() == models::TerminalState::open; }));
  ASSERT_TRUE(backdoor->parlane_test_script("session_close_terminal", R"({"never": true})"));
  const auto started = std::chrono::steady_clock::now();
  auto closing = terms.handle("onDestroy", runtime::Value(), 0);
  ASSERT_TRUE(settle_until([&] { return closing.is_ready(); })) << "the window waits for the peer for good";
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900)) << "it did not wait at all";
  EXPECT_EQ(backdoor->calls_of("session_close_terminal").size(), 1u);
  EXPECT_EQ(terms.controller().length(), 0);
}

}  // namespace
}  // namespace velmora::ui::main
