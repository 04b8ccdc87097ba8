// A remote-desktop window opened for a peer id runs its session against the stand-in core: it adds and starts the
// session, shows the password dialog over the window when the remote side asks for one, reconnects after scripted
// disconnects with the capped delay (the session timers run on a manual clock), and closes the core session with
// the window. Run on the offscreen platform and, under Xvfb, on a real X server.

#include <gtest/gtest.h>

#include <set>

#include <QProcess>

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTreeWidget>
#include <QPushButton>
#include <QTest>
#include <QWheelEvent>
#include <QWindow>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <nlohmann/json.hpp>

#include "velmora/platform/ui_engine/custom_cursor.hpp"
#include "velmora/testing_qt/x11_cursor.hpp"
#include "velmora/platform/ui_engine/engine_view.hpp"
#include "velmora/platform/ui_engine/managed_window.hpp"
#include "velmora/platform/ui_engine/multi_window.hpp"
#include "velmora/platform/ui_engine/texture_rgba.hpp"
#include "velmora/platform/ui_engine/window_manager.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/testing_qt/window_manager.hpp"
#include "velmora/testing_qt/drawn_text.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"
#include "velmora/ui/common/assets.hpp"
#include "velmora/ui/consts/consts.hpp"
#include "velmora/ui/desktop/pages/cm_chat_bubbles.hpp"
#include "velmora/ui/desktop/pages/session_panels.hpp"
#include "velmora/ui/models/key_event.hpp"
#include "velmora/ui/models/input_model.hpp"
#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/desktop/widgets/velmora_session_menu.hpp"
#include "velmora/ui/models/shared_states.hpp"
#include "velmora/testing/loopback_ports.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/ui/desktop/pages/port_forward_page.hpp"
#include "velmora/ui/desktop/pages/keyboard_context.hpp"
#include "velmora/ui/desktop/pages/remote_page.hpp"
#include "velmora/ui/desktop/pages/session_page.hpp"
#include "velmora/ui/desktop/pages/view_camera_page.hpp"
#include "velmora/ui/desktop/widgets/remote_frame_view.hpp"
#include "velmora/ui/main/launcher.hpp"
#include "velmora/ui/main/stand_in_neighbours.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"

#include "fake_platform.hpp"

namespace velmora::ui::main {

namespace ui_engine = velmora::platform::ui_engine;

namespace {

using nlohmann::json;
using velmora::testing_qt::qt_app;
using velmora::testing_qt::spin_until;

using testing::FakePlatform;

// The smallest rectangle holding every pixel of `colour` that the view draws (empty when none does).
QRect drawn_box(QWidget& view, QRgb colour) {
  const QImage shown = view.grab().toImage();
  QRect box;
  for (int y = 0; y < shown.height(); ++y) {
    for (int x = 0; x < shown.width(); ++x) {
      if (shown.pixel(x, y) == colour) box |= QRect(x, y, 1, 1);
    }
  }
  return box;
}

// The place of a picture of `width` x `height` at scale 1 centred in the view.
QRect centred_in(const QWidget& view, int width, int height) {
  return QRect((view.width() - width) / 2, (view.height() - height) / 2, width, height);
}

// A frame of one colour in the core's byte order (blue, green, red, alpha).
std::vector<uint8_t> one_colour_frame(QRgb colour, int width, int height) {
  std::vector<uint8_t> frame;
  frame.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (int i = 0; i < width * height; ++i) {
    frame.insert(frame.end(), {static_cast<uint8_t>(qBlue(colour)), static_cast<uint8_t>(qGreen(colour)),
                               static_cast<uint8_t>(qRed(colour)), 255});
  }
  return frame;
}

class SessionWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_app();
    bridge::testing::load_stand_in_core();
    backdoor = std::make_unique<bridge::testing::Backdoor>();
    backdoor->parlane_test_reset();
  }
  void TearDown() override {
    host.reset();
    main_window.reset();
    settle();
    backdoor->parlane_test_flush(5000);
  }

  LauncherEnvironment environment() {
    LauncherEnvironment env = default_launcher_environment();
    env.exit_process = [](int) {};
    env.log = [this](const std::string& line) { logs.push_back(line); };
    env.platform_info = std::make_shared<FakePlatform>();
    env.session_scheduler = &session_clock;
    return env;
  }

  void open_main_window() {
    main_window = std::make_unique<ui_engine::ManagedWindow>();
    auto* view = new ui_engine::EngineView([](ui_engine::EngineView&, const std::vector<std::string>&) {}, {},
                                           main_window.get());
    main_window->setCentralWidget(view);
    view->registrar("window_manager").add_plugin(std::make_shared<ui_engine::WindowManagerPlugin>(*view));
    host = std::make_unique<ui_engine::MultiWindowHost>([this](ui_engine::EngineView& v, const std::vector<std::string>& a) {
      if (texture_plugin) {
        ui_engine::PluginRegistrar registrar = v.registrar(ui_engine::kTextureRgbaChannel);
        registrar.add_plugin(std::make_shared<ui_engine::TextureRgbaPlugin>(registrar.messenger()));
      }
      sub_launchers.push_back(&v.ui().make_global<Launcher>(v, environment()));
      sub_launchers.back()->main(a);
    });
    host->attach_main_window(*main_window, *view);
    view->ui().make_global<Launcher>(*view, environment()).main({});
    ASSERT_TRUE(spin_until([&] { return main_window->isVisible(); }));
  }

  void settle(int turns = 20) {
    for (int i = 0; i < turns; ++i) {
      backdoor->parlane_test_flush(2000);
      QApplication::processEvents(QEventLoop::AllEvents, 5);
      session_clock.run_pending();
    }
  }
  // Moves the session clock by `ms` in 100 ms steps, letting the core and Qt run in between.
  void drive(int ms) {
    for (int t = 0; t < ms; t += 100) {
      session_clock.advance(std::chrono::milliseconds(100));
      settle(2);
    }
  }
  // Opens a session window for peer 123456789 (a remote-desktop window unless `type` names another kind) and waits
  // until it is visible and shows its session page. At the call site: ASSERT_TRUE(open_session_window(id)).
  ::testing::AssertionResult open_session_window(ui_engine::WindowId& id, int type = 1) {
    id = host->create_window(R"({"type":)" + std::to_string(type) +
                             R"(,"id":"123456789","password":"","forceRelay":false})");
    const bool shown = spin_until([&] {
      settle(1);
      return page() != nullptr && host->controller(id) && host->controller(id)->is_visible();
    });
    if (!shown) return ::testing::AssertionFailure() << "no session page shown in the window of type " << type;
    return ::testing::AssertionSuccess();
  }
  desktop::pages::SessionPage* page() {
    if (sub_launchers.empty() || sub_launchers.back()->root() == nullptr) return nullptr;
    // The window's tab page holds the session page of its peer's tab.
    for (QWidget* widget : sub_launchers.back()->root()->findChildren<QWidget*>()) {
      if (auto* page = dynamic_cast<desktop::pages::SessionPage*>(widget)) return page;
    }
    return nullptr;
  }
  void push(const json& event) {
    const std::string sid = page()->session().sessionId().text();
    ASSERT_TRUE(backdoor->parlane_test_push_session_event(sid.c_str(), event.dump().c_str())) << event.dump();
    settle();
  }
  // The shown session page's id, once the core holds that session. At the call site:
  // ASSERT_TRUE(core_session_added(sid)).
  ::testing::AssertionResult core_session_added(std::string& sid) {
    sid = page()->session().sessionId().text();
    const bool added = spin_until([&] {
      settle(1);
      return session_state(sid).is_object();
    });
    if (!added) return ::testing::AssertionFailure() << "the core never added session " << sid;
    return ::testing::AssertionSuccess();
  }
  json session_state(const std::string& sid) {
    return backdoor->take_json(backdoor->parlane_test_session_state(sid.c_str()));
  }

  // The first frame, of one colour, comes while the window is small; the window then grows. The core keeps no view
  // style for this peer, so only the canvas's centring places the picture: it is centred in the room the view has
  // now. `textured`: the display renders into its texture instead of sending frames to decode.
  void expect_centred_after_the_window_grew(bool textured) {
    texture_plugin = textured;
    open_main_window();
    ui_engine::WindowId id = 0;
    ASSERT_TRUE(open_session_window(id));
    desktop::pages::SessionPage* session_page = page();
    std::string sid;
    ASSERT_TRUE(core_session_added(sid));
    auto* view = dynamic_cast<desktop::widgets::RemoteFrameView*>(session_page->frameView());
    ASSERT_NE(view, nullptr);
    view->window()->resize(520, 400);
    push({{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "ada"}, {"hostname", "lab"},
          {"platform", "Linux"}, {"sas_enabled", "false"}, {"current_display", "0"},
          {"displays", json::array({{{"x", 0}, {"y", 0}, {"width", 640}, {"height", 480}}}).dump()},
          {"features", "{}"}, {"platform_additions", ""}});
    models::TextureModel& textures = session_page->session().textureModel();
    if (textured) {
      ASSERT_TRUE(spin_until([&] {
        settle(1);
        const models::TextureControl* control = textures.control(0);
        return control != nullptr && control->rgbaTextureId() >= 0 &&
               backdoor->parlane_test_push_texture(sid.c_str(), 0, false);
      })) << "no texture registered";
    }
    ASSERT_TRUE(spin_until([&] {
      settle(1);
      return view->isVisible() && (!textured || textures.control(0)->textureId() >= 0);
    }));
    const QRgb colour = qRgb(0x30, 0xA0, 0x50);
    const std::vector<uint8_t> frame = one_colour_frame(colour, 640, 480);
    ASSERT_TRUE(spin_until([&] {
      settle(1);
      return backdoor->parlane_test_push_frame(sid.c_str(), 0, 640, 480, frame.data());
    })) << "the session's stream took no frame";
    ASSERT_TRUE(spin_until([&] {
      settle(1);
      return view->paintedFrames() > 0 && view->width() < 640;
    })) << "the first frame was not painted in the small window";
    const uint64_t small = view->paintedFrames();
    view->window()->resize(1000, 800);
    ASSERT_TRUE(spin_until([&] {
      settle(1);
      return view->width() > 900 && view->paintedFrames() > small;
    })) << "the grown window did not paint the picture";
    settle();
    EXPECT_EQ(drawn_box(*view, colour), centred_in(*view, 640, 480));
    EXPECT_EQ(session_page->session().imageModel().image() == nullptr, textured) << "the other path took the frame";
  }

  // The core keeps the session's peer and options under HOME: the test's own.
  velmora::testing::TempHome home;
  runtime::ManualScheduler session_clock;
  std::unique_ptr<bridge::testing::Backdoor> backdoor;
  std::unique_ptr<ui_engine::ManagedWindow> main_window;
  std::unique_ptr<ui_engine::MultiWindowHost> host;
  std::vector<Launcher*> sub_launchers;
  // Session windows get the texture plug-in, as the app's windows do.
  bool texture_plugin = false;
  std::vector<std::string> logs;
};

TEST_F(SessionWindowTest, ASessionWindowConnectsAsksForThePasswordReconnectsAndClosesItsSession) {
  // Outside the product a message with retry reconnects by itself (the product only offers the action).
  backdoor->parlane_test_set_app_name("Parlane");
  open_main_window();
  ui_engine::WindowId id = 0;
  ASSERT_TRUE(open_session_window(id)) << "the remote-desktop window shows its session page";
  desktop::pages::SessionPage* session_page = page();
  EXPECT_EQ(session_page->objectName(), QStringLiteral("DesktopRemoteScreen"));
  std::string sid;
  ASSERT_TRUE(core_session_added(sid)) << "the session was added to the core";
  EXPECT_EQ(session_state(sid)["peer_id"], "123456789");
  EXPECT_EQ(session_page->phaseText(), QStringLiteral("connecting"));

  // The remote side asks for the password: the dialog appears over the window with a hidden-text field.
  push({{"name", "msgbox"}, {"type", "input-password"}, {"title", "Password Required"}, {"text", ""}, {"link", ""}});
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return !session_page->session().dialogManager().tags().empty();
  }));
  // The session's dialogs live in its page (the page's overlay, above the panels), not over the whole window.
  ASSERT_NE(session_page->panels(), nullptr);
  common::views::QtOverlay* overlay = session_page->panels()->dialogs();
  ASSERT_NE(overlay, nullptr);
  EXPECT_TRUE(session_page->isAncestorOf(overlay));
  QLineEdit* password = nullptr;
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    for (QLineEdit* edit : overlay->findChildren<QLineEdit*>()) {
      if (edit->echoMode() == QLineEdit::Password && edit->isVisible()) password = edit;
    }
    return password != nullptr;
  })) << "the password dialog is drawn over the session page";

  // Peer information, then disconnects with retry: reconnects after 1, 2, 4, ... seconds, never more than 30.
  push({{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "ada"}, {"hostname", "lab-mac"}, {"platform", "Linux"},
        {"sas_enabled", "false"}, {"current_display", "0"},
        {"displays", json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}}).dump()},
        {"features", "{}"}, {"platform_additions", ""}});
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return session_page->peerText().contains(QStringLiteral("lab-mac"));
  }));
  std::vector<int> delays;
  for (int round = 0; round < 7; ++round) {
    const int64_t before = session_state(sid)["reconnects"].get<int64_t>();
    push({{"name", "msgbox"}, {"type", "error"}, {"title", "Connection Error"}, {"text", "Connection reset"},
          {"link", ""}, {"hasRetry", "true"}});
    EXPECT_EQ(session_page->phaseText(), QStringLiteral("attention"));
    int waited = 0;
    while (session_state(sid)["reconnects"].get<int64_t>() == before && waited < 40000) {
      drive(500);
      waited += 500;
    }
    delays.push_back(waited / 1000);
  }
  EXPECT_EQ(delays, (std::vector<int>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(session_page->phaseText(), QStringLiteral("connecting")) << "a reconnect starts connecting again";

  // Closing the window (its one tab) closes the session in the core.
  host->controller(id)->close();
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return session_state(sid).is_null();
  })) << "session_close reached the core";
}

// A window closed while the user still holds a mouse button over the remote screen: the button's release waits
// for a turn of the mouse queue that the going window never runs, yet the remote side gets the release and the
// core session is closed, in that order.
// Without tests playing the remote side and without the loopback picture, the stand-in reaches no peer: a
// remote-desktop window's session is told at once that the id is unknown, with the connection error's retry (the
// tab shows "attention", not "connecting" for ever), and each reconnect is answered the same way. A file transfer,
// which has this computer for its remote side, is not.
TEST_F(SessionWindowTest, APeerTheStandInCannotReachEndsInAConnectionErrorWithItsRetry) {
  ASSERT_EQ(std::getenv("PARLANE_LOOPBACK_PICTURE"), nullptr) << "the loopback picture would answer every peer";
  backdoor->parlane_test_set_app_name("Parlane");
  backdoor->parlane_test_script_remote_side(false);
  open_main_window();
  ui_engine::WindowId id = 0;
  ASSERT_TRUE(open_session_window(id));
  desktop::pages::SessionPage* session_page = page();
  auto error_boxes = [&] {
    int n = 0;
    for (const std::string& tag : session_page->session().dialogManager().tags()) {
      if (tag.find("Connection Error-ID does not exist") != std::string::npos) ++n;
    }
    return n;
  };
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return error_boxes() == 1;
  })) << "the unknown id's error box is shown";
  EXPECT_EQ(session_page->phaseText(), QStringLiteral("attention"));
  // The retry reconnects (the first after a second of the session's clock) and is answered again.
  backdoor->parlane_test_clear_call_log();
  drive(3000);
  EXPECT_GE(backdoor->calls_of("session_reconnect").size(), 1u);
  EXPECT_EQ(error_boxes(), 1);
  EXPECT_EQ(session_page->phaseText(), QStringLiteral("attention"));

  ui_engine::WindowId files = 0;
  ASSERT_TRUE(open_session_window(files, 2));
  settle();
  EXPECT_EQ(page()->session().dialogManager().tags().size(), 0u) << "a file transfer needs no peer here";
}

// A remote-desktop window with two tabs: the window methods that other windows read answer JSON that Python's json
// reads without duplicate members and in the documented member order; the launch arguments are logged with their
// secrets masked; keys reach only the selected tab's session.
TEST_F(SessionWindowTest, TheWindowMethodsOfTwoTabsAnswerWhatOtherWindowsReadAndKeysReachTheSelectedTabOnly) {
  open_main_window();
  ui_engine::WindowId id = 0;
  ASSERT_TRUE(open_session_window(id));
  desktop::pages::SessionPage* first = page();
  auto call = [&](const std::string& method, const std::string& arguments) {
    std::optional<runtime::Reply> answer;
    host->invoke(ui_engine::kMainWindowId, id, runtime::MethodCall{method, runtime::Value(arguments)},
                 [&](runtime::Reply reply) { answer = std::move(reply); });
    EXPECT_TRUE(spin_until([&] {
      settle(1);
      return answer.has_value();
    })) << method;
    const runtime::Value* value = answer && answer->is_success() ? &answer->value() : nullptr;
    return value != nullptr && value->as_string() ? *value->as_string() : std::string();
  };
  call("new_remote_desktop",
       R"({"id":"222333444","password":"pw-two","switch_uuid":"switch-secret","connToken":"tok","forceRelay":false})");
  desktop::pages::SessionPage* second = nullptr;
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    for (QWidget* w : sub_launchers.back()->root()->findChildren<QWidget*>()) {
      if (auto* p = dynamic_cast<desktop::pages::SessionPage*>(w); p != nullptr && p != first) second = p;
    }
    return second != nullptr;
  }));
  bool logged_call = false;
  for (const std::string& line : logs) {
    for (const char* secret : {"pw-two", "switch-secret", "tok\""}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    logged_call |= line.rfind("[Remote Page] call new_remote_desktop with args ", 0) == 0;
  }
  EXPECT_TRUE(logged_call);

  const json peer_info = {{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "ada"}, {"hostname", "lab"},
                          {"platform", "Linux"}, {"sas_enabled", "false"}, {"current_display", "0"},
                          {"displays", json::array({{{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 720}}}).dump()},
                          {"features", "{}"}, {"platform_additions", ""}};
  for (desktop::pages::SessionPage* p : {first, second}) {
    ASSERT_TRUE(backdoor->parlane_test_push_session_event(p->session().sessionId().text().c_str(), peer_info.dump().c_str()));
  }
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return first->session().ffiModel().pi.infoReceived && second->session().ffiModel().pi.infoReceived;
  }));
  const std::string sid1 = first->session().sessionId().text();
  const std::string sid2 = second->session().sessionId().text();

  // What the other windows read, through Python's json with a hook that refuses a repeated member and lists the
  // members in their order.
  const std::string reader =
      "import json,sys\n"
      "def pairs(p):\n"
      "    keys=[k for k,_ in p]\n"
      "    assert len(keys)==len(set(keys)), keys\n"
      "    return dict(p, __order__=keys)\n"
      "v=json.loads(sys.stdin.read(), object_pairs_hook=pairs)\n"
      "print(json.dumps(v, sort_keys=True))\n";
  auto python_reads = [&](const std::string& text) {
    const velmora::testing::OracleResult read = velmora::testing::run_python(reader, {}, text);
    EXPECT_EQ(read.exit_code, 0) << text << "\n" << read.err;
    return read.exit_code == 0 ? json::parse(read.out) : json();
  };
  EXPECT_EQ(call("get_remote_list", ""), "123456789,222333444");
  EXPECT_EQ(call("get_session_id_list", ""), "123456789," + sid1 + ";222333444," + sid2);
  const json states = python_reads(call("velmora_connection_states", ""));
  EXPECT_EQ(states["__order__"], json::array({"123456789", "222333444"}));
  EXPECT_EQ(states["123456789"], "connecting");
  const json coords = python_reads(call("remote_window_coords", ""));
  EXPECT_EQ(coords["__order__"], json::array({"canvas", "cursor", "windowRect", "remoteRect"})) << coords.dump();
  EXPECT_EQ(coords["remoteRect"]["w"], 1280);
  EXPECT_EQ(coords["remoteRect"]["h"], 720);
  const json cached = python_reads(call("get_cached_session_data", R"({"id":"123456789","close":false})"));
  EXPECT_TRUE(cached.contains("peerInfo")) << cached.dump();
  EXPECT_EQ(call("get_remote_list", ""), "123456789,222333444") << "\"close\": false keeps the tab";
  EXPECT_EQ(call("get_cached_session_data", R"({"id":"999"})"), "");

  // Keys: the selected tab's view has the focus; the hidden tab's session gets nothing.
  for (desktop::pages::SessionPage* p : {first, second}) {
    ASSERT_TRUE(backdoor->parlane_test_push_session_event(p->session().sessionId().text().c_str(),
                                                          json{{"name", "permission"}, {"keyboard", "true"}}.dump().c_str()));
  }
  settle();
  auto controller = sub_launchers.back()->view().ui().registry().find<desktop::widgets::DesktopTabController>();
  ASSERT_NE(controller, nullptr);
  controller->jumpToByKey("222333444");
  settle();
  QWidget* view = second->frameView();
  ASSERT_NE(view, nullptr);
  QApplication::setActiveWindow(view->window());
  QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
  settle();
  ASSERT_EQ(QApplication::focusWidget(), view) << "a click gives the shown view the focus";
  ASSERT_FALSE(first->frameView()->isVisible()) << "the other tab's page is hidden";
  backdoor->parlane_test_clear_call_log();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_A);
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return !backdoor->calls_of("session_handle_ui_key_event").empty() ||
           !backdoor->calls_of("session_handle_ui_raw_key_event").empty() ||
           !backdoor->calls_of("session_input_key").empty();
  })) << "the key reached a session";
  for (const json& entry : backdoor->call_log()) {
    const std::string fn = entry["fn"];
    if (fn != "session_handle_ui_key_event" && fn != "session_handle_ui_raw_key_event" && fn != "session_input_key") continue;
    EXPECT_EQ(entry["args"].value("sessionId", ""), sid2) << entry.dump();
  }

  // The tab's menu (secondary press on the tab): its entries, and "Move tab to new window" hands the session to a
  // new window without closing it in the core.
  QWidget* tab = sub_launchers.back()->root()->window()->findChild<QWidget*>(QStringLiteral("tab:222333444"));
  ASSERT_NE(tab, nullptr);
  QTest::mousePress(tab, Qt::RightButton, Qt::NoModifier, QPoint(5, 5));
  QMenu* menu = nullptr;
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() == QStringLiteral("RemoteTabMenu") && w->isVisible()) menu = qobject_cast<QMenu*>(w);
    }
    return menu != nullptr;
  })) << "the tab menu opened";
  std::vector<std::string> entries;
  QAction* move = nullptr;
  QAction* lock = nullptr;
  QAction* ctrl_alt_del = nullptr;
  for (QAction* action : menu->actions()) {
    entries.push_back(action->isSeparator() ? std::string("-") : action->text().toStdString());
    if (action->text() == QStringLiteral("Move tab to new window")) move = action;
    if (action->text() == QStringLiteral("Insert Lock")) lock = action;
    if (action->text() == QStringLiteral("Insert Ctrl + Alt + Del")) ctrl_alt_del = action;
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"Hide Toolbar", "Move tab to new window", "Restart remote device",
                                               "Insert Lock", "Insert Ctrl + Alt + Del", "-", "Close"}))
      << "a Linux peer with the keyboard permitted; the product shows no fingerprint entry";
  ASSERT_NE(move, nullptr);
  ASSERT_NE(lock, nullptr);
  ASSERT_NE(ctrl_alt_del, nullptr);
  // The product's menu: each entry with its symbol, 224 wide at least.
  for (QAction* action : menu->actions()) {
    if (!action->isSeparator()) {
      EXPECT_FALSE(action->icon().isNull()) << action->text().toStdString();
    }
  }
  EXPECT_GE(menu->sizeHint().width(), 224);
  // The remote key actions go to the tab's own session.
  backdoor->parlane_test_clear_call_log();
  lock->trigger();
  ctrl_alt_del->trigger();
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return !backdoor->calls_of("session_lock_screen").empty() && !backdoor->calls_of("session_ctrl_alt_del").empty();
  })) << "the lock and Ctrl+Alt+Del reached the core";
  EXPECT_EQ(backdoor->calls_of("session_lock_screen").front()["args"].value("sessionId", ""), sid2);
  EXPECT_EQ(backdoor->calls_of("session_ctrl_alt_del").front()["args"].value("sessionId", ""), sid2);
  backdoor->parlane_test_clear_call_log();
  const std::size_t windows_before = sub_launchers.size();
  move->trigger();
  menu->close();
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    if (sub_launchers.size() <= windows_before) return false;
    auto* moved = page();
    return moved != nullptr && moved->session().sessionId().text() == sid2;
  })) << "a new window took over the moved tab's session";
  // Its first stream item asks the source window for the cached state.
  ASSERT_TRUE(backdoor->parlane_test_push_session_event(sid2.c_str(), R"({"name":"no_such_event"})"));
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return page()->session().ffiModel().pi.infoReceived;
  })) << "the moved tab got the source tab's peer information";
  EXPECT_EQ(backdoor->calls_of("session_close").size(), 0u);
  EXPECT_TRUE(spin_until([&] {
    settle(1);
    return call("get_remote_list", "") == "123456789";
  })) << "the source window kept its other tab only";
  EXPECT_NE(std::find(logs.begin(), logs.end(), "REMOTE PAGE dispose session " + sid2 + " 222333444"), logs.end())
      << "the source tab's page went (keeping the core session)";
  // The frames that follow reach the new window's picture.
  auto* moved_view = dynamic_cast<desktop::widgets::RemoteFrameView*>(page()->frameView());
  ASSERT_NE(moved_view, nullptr);
  std::vector<uint8_t> frame(1280u * 720u * 4u, 0x40);
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return backdoor->parlane_test_push_frame(sid2.c_str(), 0, 1280, 720, frame.data());
  })) << "the moved session's stream took a frame";
  EXPECT_TRUE(spin_until([&] {
    settle(1);
    return moved_view->paintedFrames() > 0 || page()->session().imageModel().image() != nullptr;
  })) << "the new window shows the frame";
}

// A camera window sends the peer nothing of the pointer or the keys: clicks, a wheel turn and keys over its picture
// give no input call in the core's log, while the same over a remote-desktop picture do.
TEST_F(SessionWindowTest, ACameraWindowSendsNoInputFromItsPicture) {
  open_main_window();
  struct Case {
    int type;
    bool input;
  };
  for (const Case c : {Case{3, false}, Case{1, true}}) {
    SCOPED_TRACE("window type " + std::to_string(c.type));
    ui_engine::WindowId id = 0;
    ASSERT_TRUE(open_session_window(id, c.type));
    desktop::pages::SessionPage* session_page = page();
    // A camera tab holds a camera page without a keyboard; a remote-desktop tab the remote page with its own.
    EXPECT_EQ(dynamic_cast<desktop::pages::ViewCameraPage*>(session_page) != nullptr, !c.input);
    EXPECT_EQ(dynamic_cast<desktop::pages::RemotePage*>(session_page) != nullptr, c.input);
    EXPECT_EQ(session_page->keyboardContext() != nullptr, c.input);
    push({{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "ada"}, {"hostname", "lab"}, {"platform", "Linux"},
          {"sas_enabled", "false"}, {"current_display", "0"},
          {"displays", json::array({{{"x", 0}, {"y", 0}, {"width", 640}, {"height", 480}}}).dump()},
          {"features", "{}"}, {"platform_additions", ""}});
    push({{"name", "permission"}, {"keyboard", "true"}});
    QWidget* view = session_page->frameView();
    ASSERT_NE(view, nullptr);
    QApplication::setActiveWindow(view->window());
    settle();
    const std::string sid = session_page->session().sessionId().text();
    backdoor->parlane_test_clear_call_log();
    const QPoint at(view->width() / 2, view->height() / 2);
    QTest::mouseMove(view, at);
    QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseClick(view, Qt::RightButton, Qt::NoModifier, at);
    QWheelEvent wheel(QPointF(at), view->mapToGlobal(QPointF(at)), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(view, &wheel);
    QTest::keyClick(view, Qt::Key_A);
    settle();
    std::vector<std::string> sent;
    for (const json& entry : backdoor->call_log()) {
      const std::string fn = entry["fn"];
      if (entry["args"].value("sessionId", "") != sid) continue;
      if (fn == "session_send_mouse" || fn == "session_handle_ui_key_event" || fn == "session_handle_ui_raw_key_event" ||
          fn == "session_input_key") {
        sent.push_back(fn);
      }
    }
    EXPECT_EQ(!sent.empty(), c.input) << ::testing::PrintToString(sent);
    host->controller(id)->close();
    ASSERT_TRUE(spin_until([&] {
      settle(1);
      return session_state(sid).is_null();
    }));
    sub_launchers.clear();
  }
}

// The remote-desktop window's root screen has the core set up its input sources once and reads the window's source
// anew after that; a camera window's screen does neither.
TEST_F(SessionWindowTest, ARemoteDesktopScreenInitialisesTheInputSourcesAndReadsItsSourceAnew) {
  open_main_window();
  backdoor->parlane_test_clear_call_log();
  ui_engine::WindowId camera = 0;
  ASSERT_TRUE(open_session_window(camera, 3));
  EXPECT_TRUE(backdoor->calls_of("main_init_input_source").empty()) << "a camera view is no remote-desktop screen";
  auto stored = sub_launchers.back()->bind()->mainSetLocalOption("input-source", "Input source 2");
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return stored.is_ready();
  }));
  host->create_window(R"({"type":1,"id":"222333444","password":"","forceRelay":false})");
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return sub_launchers.size() == 2 && sub_launchers.back()->root() != nullptr;
  }));
  EXPECT_EQ(sub_launchers.back()->root()->home()->objectName(), QStringLiteral("DesktopRemoteScreen"));
  std::vector<std::string> names;
  for (const json& entry : backdoor->call_log()) names.push_back(entry["fn"]);
  const auto init = std::find(names.begin(), names.end(), "main_init_input_source");
  ASSERT_NE(init, names.end());
  EXPECT_EQ(std::count(names.begin(), names.end(), "main_init_input_source"), 1);
  EXPECT_NE(std::find(init, names.end(), "main_get_input_source"), names.end()) << "the source is read after it";
  EXPECT_EQ(sub_launchers.back()->view().ui().global<models::StateGlobal>().getInputSource(nullptr, false),
            "Input source 2");
  auto restored = sub_launchers.back()->bind()->mainSetLocalOption("input-source", "");
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return restored.is_ready();
  }));
}

// Each remote-desktop and camera tab keeps the display awake while its page lives, under a key of its own, except
// while its window is minimised; the tab's close lets go of it.
TEST_F(SessionWindowTest, ASessionTabKeepsTheDisplayAwakeWhileItsPageLives) {
  open_main_window();
  for (const int type : {1, 3}) {
    SCOPED_TRACE("window type " + std::to_string(type));
    ui_engine::WindowId id = 0;
    ASSERT_TRUE(open_session_window(id, type));
    const std::string key = "session_page_" + page()->session().sessionId().text();
    const std::set<std::string>& holders = sub_launchers.back()->shell().wakelock.holders();
    EXPECT_EQ(holders, (std::set<std::string>{key}));
    // Minimised, the window lets the display sleep; back, its tab keeps it awake again.
    QWidget* window = sub_launchers.back()->root()->window();
    window->setWindowState(Qt::WindowMinimized);
    EXPECT_TRUE(holders.empty()) << "a minimised window still keeps the display awake";
    window->setWindowState(Qt::WindowNoState);
    EXPECT_EQ(holders, (std::set<std::string>{key})) << "the restored window's tab";
    settle();
    auto controller = sub_launchers.back()->view().ui().registry().find<desktop::widgets::DesktopTabController>();
    ASSERT_NE(controller, nullptr);
    controller->closeBy(std::string("123456789"));
    EXPECT_TRUE(spin_until([&] {
      settle(1);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      return holders.empty();
    })) << "the closed tab still keeps the display awake";
    sub_launchers.clear();
  }
}

// The window's moves, resizes and restores reach every remote page of its tabs: a page whose session holds the
// pointer in relative mouse mode waits for the window to be still before it re-centres the pointer.
TEST_F(SessionWindowTest, TheWindowsMovesReachTheLockedPointerOfEachRemoteTab) {
  open_main_window();
  ui_engine::WindowId id = 0;
  ASSERT_TRUE(open_session_window(id));
  auto* first = dynamic_cast<desktop::pages::RemotePage*>(page());
  ASSERT_NE(first, nullptr);
  std::optional<runtime::Reply> added;
  host->invoke(ui_engine::kMainWindowId, id,
               runtime::MethodCall{"new_remote_desktop", runtime::Value(std::string(R"({"id":"222333444"})"))},
               [&](runtime::Reply reply) { added = std::move(reply); });
  desktop::pages::RemotePage* second = nullptr;
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    for (QWidget* w : sub_launchers.back()->root()->findChildren<QWidget*>()) {
      if (auto* p = dynamic_cast<desktop::pages::RemotePage*>(w); p != nullptr && p != first) second = p;
    }
    return added.has_value() && second != nullptr;
  }));
  QWidget* window = sub_launchers.back()->root()->window();
  auto pending = [&] { return std::pair{first->pointerLockCenterPending(), second->pointerLockCenterPending()}; };
  auto settled = [&] { return spin_until([&] { return pending() == std::pair{false, false}; }); };

  window->move(window->pos() + QPoint(10, 0));
  velmora::testing_qt::spin_turns();
  EXPECT_EQ(pending(), (std::pair{false, false})) << "no tab holds the pointer";

  second->session().inputModel().relativeMouseMode.set(true);
  window->move(window->pos() + QPoint(10, 0));
  EXPECT_TRUE(spin_until([&] { return second->pointerLockCenterPending(); })) << "moved";
  EXPECT_FALSE(first->pointerLockCenterPending()) << "its mode is off";
  ASSERT_TRUE(settled());

  first->session().inputModel().relativeMouseMode.set(true);
  window->resize(window->width() + 20, window->height());
  EXPECT_TRUE(spin_until([&] { return pending() == std::pair{true, true}; })) << "resized";
  ASSERT_TRUE(settled());
  window->showMaximized();
  EXPECT_TRUE(spin_until([&] { return pending() == std::pair{true, true}; })) << "maximised";
  ASSERT_TRUE(settled());
  first->session().inputModel().relativeMouseMode.set(false);
  second->session().inputModel().relativeMouseMode.set(false);
}

// A Linux peer on Wayland is driven in the keyboard mode "map" once its peer information has come; a Linux peer on
// X11 keeps the mode it has.
TEST_F(SessionWindowTest, AWaylandPeerIsSwitchedToTheMapKeyboardMode) {
  backdoor->parlane_test_set_app_name("Parlane");
  open_main_window();
  for (const bool wayland : {true, false}) {
    SCOPED_TRACE(wayland ? "Wayland" : "X11");
    ui_engine::WindowId id = 0;
    ASSERT_TRUE(open_session_window(id));
    std::string sid;
    ASSERT_TRUE(core_session_added(sid));
    // The session runs in "legacy" (which the desktop's own check keeps): only the Wayland rule moves it.
    auto preset = sub_launchers.back()->bind()->sessionSetKeyboardMode(page()->session().sessionId(), "legacy");
    ASSERT_TRUE(spin_until([&] {
      settle(1);
      return preset.is_ready();
    }));
    backdoor->parlane_test_clear_call_log();
    push({{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "ada"}, {"hostname", "lab"}, {"platform", "Linux"},
          {"sas_enabled", "false"}, {"current_display", "0"},
          {"displays", json::array({{{"x", 0}, {"y", 0}, {"width", 640}, {"height", 480}}}).dump()},
          {"features", "{}"}, {"platform_additions", json{{"is_wayland", wayland}}.dump()}});
    auto set_calls = [&] {
      std::vector<std::string> values;
      for (const json& entry : backdoor->calls_of("session_set_keyboard_mode")) {
        if (entry["args"].value("sessionId", "") == sid) values.push_back(entry["args"].value("value", ""));
      }
      return values;
    };
    if (wayland) {
      EXPECT_TRUE(spin_until([&] {
        settle(1);
        return page()->session().inputModel().keyboardMode() == "map";
      })) << "the session's keyboard mode, as the page read it back";
      EXPECT_EQ(set_calls(), std::vector<std::string>{"map"});
    } else {
      settle();
      EXPECT_TRUE(set_calls().empty()) << ::testing::PrintToString(set_calls());
      EXPECT_NE(page()->session().inputModel().keyboardMode(), "map");
    }
    host->controller(id)->close();
    ASSERT_TRUE(spin_until([&] {
      settle(1);
      return session_state(sid).is_null();
    }));
    sub_launchers.clear();
  }
}

// A remote or camera page shows the connection's loading dialog once it is drawn (the remote page in the product
// with the product's text), until the peer's information comes.
TEST_F(SessionWindowTest, TheConnectingDialogShowsUntilThePeerAnswers) {
  struct Case {
    const char* app;
    int type;
    const char* text;
  };
  const Case cases[] = {{"Velmora", 1, "正在建立加密连接，随后验证对方的系统账号…"},
                        {"Parlane", 1, "Connecting..."},
                        {"Velmora", 3, "Connecting..."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.app) + " window type " + std::to_string(c.type));
    TearDown();
    SetUp();
    backdoor->parlane_test_set_app_name(c.app);
    open_main_window();
    ui_engine::WindowId id = 0;
    ASSERT_TRUE(open_session_window(id, c.type));
    auto shows_text = [&] {
      for (QLabel* label : page()->findChildren<QLabel*>()) {
        if (label->isVisibleTo(page()) && label->text() == QString::fromUtf8(c.text)) return true;
      }
      return false;
    };
    EXPECT_TRUE(spin_until([&] {
      settle(1);
      return page()->session().dialogManager().top() != nullptr && shows_text();
    })) << "the loading dialog over the page";
    push({{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "ada"}, {"hostname", "lab"}, {"platform", "Linux"},
          {"sas_enabled", "false"}, {"current_display", "0"},
          {"displays", json::array({{{"x", 0}, {"y", 0}, {"width", 640}, {"height", 480}}}).dump()},
          {"features", "{}"}, {"platform_additions", ""}});
    EXPECT_EQ(page()->session().dialogManager().top(), nullptr) << "the peer's answer ends the loading dialog";
  }
}

// A camera tab's menu, once its peer has answered: the toolbar entry, a divider, the fingerprint (the camera window
// shows it in the product too) and Close, whose press ends the tab and its core session.
TEST_F(SessionWindowTest, ACameraTabsMenuOffersTheToolbarTheFingerprintAndClose) {
  open_main_window();
  ui_engine::WindowId id = 0;
  ASSERT_TRUE(open_session_window(id, 3));
  QWidget* tab = sub_launchers.back()->root()->window()->findChild<QWidget*>(QStringLiteral("tab:123456789"));
  ASSERT_NE(tab, nullptr);
  // The drawn camera page selects its tab: the window is titled after it.
  EXPECT_TRUE(spin_until([&] {
    settle(1);
    const QString title = sub_launchers.back()->root()->window()->windowTitle();
    return title.startsWith(QStringLiteral("123456789 - ")) && title.contains(QStringLiteral("View Camera"));
  })) << sub_launchers.back()->root()->window()->windowTitle().toStdString();
  auto shown_menu = [] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() == QStringLiteral("ViewCameraTabMenu") && w->isVisible()) return qobject_cast<QMenu*>(w);
    }
    return static_cast<QMenu*>(nullptr);
  };
  QTest::mousePress(tab, Qt::RightButton, Qt::NoModifier, QPoint(5, 5));
  settle();
  EXPECT_EQ(shown_menu(), nullptr) << "no menu before the peer has answered";
  push({{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "ada"}, {"hostname", "lab"}, {"platform", "Linux"},
        {"sas_enabled", "true"}, {"current_display", "0"},
        {"displays", json::array({{{"x", 0}, {"y", 0}, {"width", 640}, {"height", 480}}}).dump()},
        {"features", "{}"}, {"platform_additions", ""}});
  const std::string sid = page()->session().sessionId().text();
  QTest::mousePress(tab, Qt::RightButton, Qt::NoModifier, QPoint(5, 5));
  QMenu* menu = nullptr;
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    menu = shown_menu();
    return menu != nullptr;
  })) << "the camera tab's menu opened";
  std::vector<std::string> entries;
  QAction* close = nullptr;
  for (QAction* action : menu->actions()) {
    entries.push_back(action->isSeparator() ? std::string("-") : action->text().toStdString());
    if (action->text() == QStringLiteral("Close")) close = action;
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"Hide Toolbar", "-", "Copy Fingerprint", "Close"}))
      << "one tab: no move; a camera offers no restart, lock or Ctrl+Alt+Del";
  ASSERT_NE(close, nullptr);
  auto controller = sub_launchers.back()->view().ui().registry().find<desktop::widgets::DesktopTabController>();
  ASSERT_NE(controller, nullptr);
  close->trigger();
  menu->close();
  EXPECT_TRUE(spin_until([&] {
    settle(1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return controller->length() == 0 && session_state(sid).is_null();
  })) << "Close ended the tab and its core session";
}

// The remote-desktop strip shows, before its new-connection button, how to leave relative mouse mode while the
// selected tab's session holds the pointer; another tab selected, or the mode off, takes the hint away.
TEST_F(SessionWindowTest, TheStripShowsTheRelativeMouseHintWhileTheSelectedTabHoldsThePointer) {
  open_main_window();
  ui_engine::WindowId id = 0;
  ASSERT_TRUE(open_session_window(id));
  desktop::pages::SessionPage* first = page();
  std::optional<runtime::Reply> added;
  host->invoke(ui_engine::kMainWindowId, id,
               runtime::MethodCall{"new_remote_desktop", runtime::Value(std::string(R"({"id":"222333444"})"))},
               [&](runtime::Reply reply) { added = std::move(reply); });
  desktop::pages::SessionPage* second = nullptr;
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    for (QWidget* w : sub_launchers.back()->root()->findChildren<QWidget*>()) {
      if (auto* p = dynamic_cast<desktop::pages::SessionPage*>(w); p != nullptr && p != first) second = p;
    }
    return added.has_value() && second != nullptr;
  }));
  auto* hint = sub_launchers.back()->root()->window()->findChild<QWidget*>(QStringLiteral("RelativeMouseModeHint"));
  ASSERT_NE(hint, nullptr);
  EXPECT_EQ(hint->accessibleName().toStdString(), "Press Cmd+G to leave relative mouse mode");
  auto controller = sub_launchers.back()->view().ui().registry().find<desktop::widgets::DesktopTabController>();
  ASSERT_NE(controller, nullptr);
  controller->jumpToByKey("222333444");
  settle();
  EXPECT_FALSE(hint->isVisible()) << "no tab holds the pointer";
  struct Step {
    const char* what;
    const char* selected;
    bool first_on, second_on;
    bool shown;
  } steps[] = {
      {"the other tab holds it", "222333444", true, false, false},
      {"the selected tab holds it", "222333444", true, true, true},
      {"the other tab selected", "123456789", false, true, false},
      {"back to it", "222333444", false, true, true},
      {"its mode off", "222333444", false, false, false},
  };
  for (const Step& step : steps) {
    first->session().inputModel().relativeMouseMode.set(step.first_on);
    second->session().inputModel().relativeMouseMode.set(step.second_on);
    controller->jumpToByKey(step.selected);
    settle();
    EXPECT_EQ(hint->isVisible(), step.shown) << step.what;
  }
}

// A remote-desktop tab shows its connection's security once the session reports it: a shield whose tooltip holds
// the connection text and, outside the product, the whole fingerprint, broken after its 40th character.
// A camera tab shows it the same way, with 5 px after the shield where a remote tab keeps 8.
TEST_F(SessionWindowTest, TheTabShowsTheConnectionsSecurityWithTheWholeFingerprint) {
  backdoor->parlane_test_set_app_name("Parlane");
  open_main_window();
  for (const auto& [type, gap] : {std::pair{1, 8}, std::pair{3, 5}}) {
  SCOPED_TRACE("window type " + std::to_string(type));
  ui_engine::WindowId id = 0;
  ASSERT_TRUE(open_session_window(id, type));
  auto shield = [&]() -> QLabel* {
    QWidget* tab = sub_launchers.back()->root()->window()->findChild<QWidget*>(QStringLiteral("tab:123456789"));
    return tab != nullptr ? tab->findChild<QLabel*>(QStringLiteral("connectionIcon")) : nullptr;
  };
  ASSERT_NE(shield(), nullptr);
  EXPECT_FALSE(shield()->isVisibleTo(shield()->window())) << "nothing known of the connection yet";
  const std::string fingerprint = std::string(40, 'F') + "0";
  push({{"name", "fingerprint"}, {"fingerprint", fingerprint}});
  push({{"name", "connection_ready"}, {"secure", "true"}, {"direct", "false"}, {"stream_type", "Relay"}});
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return shield() != nullptr && shield()->isVisibleTo(shield()->window());
  }));
  EXPECT_EQ(shield()->toolTip().toStdString(),
            "Relayed and encrypted connection (TCP)\nFingerprint:\n" + std::string(40, 'F') + "\n0");
  EXPECT_EQ(shield()->size(), QSize(18, 18));
  QWidget* row = shield()->parentWidget();
  int next_left = -1;
  for (QWidget* child : row->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (child->isVisibleTo(row) && child->x() > shield()->x() && (next_left < 0 || child->x() < next_left)) {
      next_left = child->x();
    }
  }
  EXPECT_EQ(next_left - (shield()->x() + shield()->width()), gap) << "the label follows the shield";
  }
}

// In the product a remote-desktop tab leads with the session icon of its visual state and shows the session's own
// label text, when it has one, in place of the tab bar's label (cut at 200 wide, whole in its tooltip).
TEST_F(SessionWindowTest, TheProductsTabShowsTheSessionIconOfItsStateAndTheSessionsOwnLabel) {
  open_main_window();
  ui_engine::WindowId id = 0;
  ASSERT_TRUE(open_session_window(id));
  QWidget* tab = sub_launchers.back()->root()->window()->findChild<QWidget*>(QStringLiteral("tab:123456789"));
  ASSERT_NE(tab, nullptr);
  auto* icon = tab->findChild<desktop::widgets::VelmoraSessionIcon*>();
  auto* own_label = tab->findChild<QLabel*>(QStringLiteral("productTabLabel"));
  ASSERT_NE(icon, nullptr);
  ASSERT_NE(own_label, nullptr);
  EXPECT_EQ(icon->toolTip().toStdString(), "远程画面");
  EXPECT_FALSE(own_label->isVisibleTo(tab)) << "no label text yet: the tab bar's own label";

  auto type = models::ConnectionTypeState::find(sub_launchers.back()->view().ui().registry(), "123456789");
  ASSERT_NE(type, nullptr);
  type->iconState.set("frozen");
  EXPECT_EQ(icon->toolTip().toStdString(), "画面已休眠");
  type->iconState.set("resuming");
  EXPECT_EQ(icon->toolTip().toStdString(), "正在恢复画面");
  const std::string name = "Ada's workstation in the lab on the third floor, by the window, next to the printer";
  type->sessionName.set(name);
  EXPECT_TRUE(own_label->isVisibleTo(tab));
  EXPECT_EQ(velmora::testing_qt::drawn_text(own_label->toolTip(), Qt::AutoText).toStdString(), name);
  EXPECT_LE(own_label->fontMetrics().horizontalAdvance(own_label->text()), 200);
  EXPECT_TRUE(own_label->text().endsWith(QChar(0x2026))) << own_label->text().toStdString();
  type->sessionName.set("");
  EXPECT_FALSE(own_label->isVisibleTo(tab));

  // The icon follows the window's appearance while the tab is open: drawn dark on light, light on dark.
  type->iconState.set("active");
  auto symbol_lightness = [&] {
    const QImage picture = icon->pixmap().toImage();
    QColor strongest(Qt::transparent);
    for (int y = 0; y < picture.height(); ++y) {
      for (int x = 0; x < picture.width(); ++x) {
        const QColor c = picture.pixelColor(x, y);
        if (c.alpha() > strongest.alpha()) strongest = c;
      }
    }
    return strongest.lightness();
  };
  EXPECT_LT(symbol_lightness(), 128);
  auto dark = sub_launchers.back()->theme().changeDarkMode(common::ThemeMode::dark);
  EXPECT_TRUE(spin_until([&] {
    settle(1);
    return dark.is_ready() && symbol_lightness() > 128;
  })) << "the session icon was not drawn again for the dark appearance";
  auto light = sub_launchers.back()->theme().changeDarkMode(common::ThemeMode::light);
  EXPECT_TRUE(spin_until([&] {
    settle(1);
    return light.is_ready() && symbol_lightness() < 128;
  })) << "nor again for the light one";
}

// A modifier held in the remote picture is released in the core when the user activates another window (the
// window loses the keyboard with the key still down), and the session is left; after the window went into full
// screen and back, the next key reaches the core again.
TEST_F(SessionWindowTest, ActivatingAnotherWindowReleasesAHeldModifierAndAKeyAfterFullScreenStillArrives) {
  open_main_window();
  // The app host's end of the session window's host channel: the Command-key routes it is asked for. The first
  // refusal makes the next sync send again.
  std::vector<runtime::Value> routes;
  bool refuse_next = true;
  host->set_sub_window_created([&](ui_engine::EngineView& sub) {
    sub.messenger().set_handler(runtime::MessengerEnd::kHost, consts::kHostChannelName,
                                [&](const runtime::MethodCall& call, runtime::ReplySink reply) {
                                  if (call.method != "velmoraRemoteCommandRoute") {
                                    reply.not_implemented();
                                    return;
                                  }
                                  routes.push_back(call.arguments);
                                  reply.success(runtime::Value(!refuse_next));
                                  refuse_next = false;
                                });
  });
  ui_engine::WindowId id = 0;
  ASSERT_TRUE(open_session_window(id));
  desktop::pages::SessionPage* session_page = page();
  push({{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "ada"}, {"hostname", "lab"}, {"platform", "Linux"},
        {"sas_enabled", "false"}, {"current_display", "0"},
        {"displays", json::array({{{"x", 0}, {"y", 0}, {"width", 640}, {"height", 480}}}).dump()},
        {"features", "{}"}, {"platform_additions", ""}});
  push({{"name", "permission"}, {"keyboard", "true"}});
  QWidget* view = session_page->frameView();
  ASSERT_NE(view, nullptr);
  QApplication::setActiveWindow(view->window());
  QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
  settle();
  ASSERT_EQ(QApplication::focusWidget(), view);
  backdoor->parlane_test_clear_call_log();
  // Left Shift as an X server reports it (key code 50 = evdev 42 + 8), so the engine maps it to its usage.
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier, 50, 0xffe1, 0);
  QApplication::sendEvent(view, &press);
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return backdoor->calls_of("session_handle_ui_key_event").size() == 1;
  })) << "the press reached the core";
  QApplication::setActiveWindow(main_window.get());
  settle();
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return backdoor->calls_of("session_handle_ui_key_event").size() == 2;
  })) << "no release followed the press";
  const auto keys = backdoor->calls_of("session_handle_ui_key_event");
  EXPECT_EQ(keys[0]["args"]["usbHid"], 225);
  EXPECT_EQ(keys[0]["args"]["downOrUp"], true);
  EXPECT_EQ(keys[1]["args"]["usbHid"], 225) << "the held Shift is released";
  EXPECT_EQ(keys[1]["args"]["downOrUp"], false);
  const auto left = backdoor->calls_of("session_enter_or_leave");
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left.back()["args"]["enter"], false);
  {
    // The route: on with the focus (refused once, so sent again on the next sync), off when the window lost it.
    std::vector<std::string> sent;
    for (const runtime::Value& route : routes) {
      EXPECT_EQ(route.string_at("owner", ""), session_page->session().sessionId().text());
      const runtime::Value* enabled = route.find("enabled");
      const runtime::Value* voice = route.find("voiceEnabled");
      sent.push_back(std::string(enabled && enabled->as_bool() && *enabled->as_bool() ? "on" : "off") +
                     (voice && voice->as_bool() && *voice->as_bool() ? "+voice" : ""));
    }
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.back(), "off+voice") << ::testing::PrintToString(sent);
    EXPECT_NE(std::find(sent.begin(), sent.end(), "on+voice"), sent.end()) << ::testing::PrintToString(sent);
  }

  // Back in the window, into full screen and out again: the next key reaches the core again.
  QApplication::setActiveWindow(view->window());
  QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
  host->controller(id)->set_full_screen(true);
  settle();
  host->controller(id)->set_full_screen(false);
  settle();
  QApplication::setActiveWindow(view->window());
  settle();
  backdoor->parlane_test_clear_call_log();
  QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0x61, 0, QStringLiteral("a"));
  QApplication::sendEvent(QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : view, &key);
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    const auto sent = backdoor->calls_of("session_handle_ui_key_event");
    return !sent.empty() && sent.back()["args"]["usbHid"] == 4;
  })) << "the key after full screen reached the core";
}

TEST_F(SessionWindowTest, AWindowClosedWhileAMouseButtonIsHeldStillClosesItsCoreSession) {
  open_main_window();  // the product: its mouse messages go through the ordered mouse queue
  ui_engine::WindowId id = 0;
  ASSERT_TRUE(open_session_window(id));
  desktop::pages::SessionPage* session_page = page();
  std::string sid;
  ASSERT_TRUE(core_session_added(sid));
  backdoor->parlane_test_clear_call_log();
  runtime::start_detached(session_page->session().inputModel().sendMouse("down", "left"));
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return backdoor->calls_of("session_send_mouse").size() == 1;
  })) << "the press reached the core";

  host->controller(id)->close();
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return session_state(sid).is_null();
  })) << "session_close reached the core although the button was still held";
  // The session's button messages and its close, in the order the core got them.
  std::vector<std::string> seen;
  for (const json& entry : backdoor->call_log()) {
    if (entry["args"].value("sessionId", "") != sid) continue;
    if (entry["fn"] == "session_close") seen.push_back("close");
    if (entry["fn"] != "session_send_mouse") continue;
    const json message = json::parse(entry["args"]["msg"].get<std::string>());
    if (message.contains("buttons")) seen.push_back(message["type"].get<std::string>() + " " + message["buttons"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"down left", "up left", "close"}));
}

// The same with a modifier key held: leaving the view at the close queues the key's release in the product's key
// queue, which the going window never runs; the remote side still gets the release before the core session ends.
TEST_F(SessionWindowTest, AWindowClosedWhileAKeyIsHeldReleasesItBeforeClosingItsCoreSession) {
  open_main_window();  // the product: its key calls go through the ordered key queue
  ui_engine::WindowId id = 0;
  ASSERT_TRUE(open_session_window(id));
  desktop::pages::SessionPage* session_page = page();
  std::string sid;
  ASSERT_TRUE(core_session_added(sid));
  backdoor->parlane_test_clear_call_log();
  models::KeyEvent shift;
  shift.kind = models::KeyKind::kDown;
  shift.usbHid = 0x700E1;
  shift.logicalKey = models::logical_keys::kShiftLeft;
  session_page->session().inputModel().handleKeyEvent(shift);
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return backdoor->calls_of("session_handle_ui_key_event").size() == 1;
  })) << "the press reached the core";

  host->controller(id)->close();
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return session_state(sid).is_null();
  })) << "session_close reached the core although the key was still held";
  settle(5);
  // The session's key calls and its close, in the order the core got them.
  std::vector<std::string> seen;
  for (const json& entry : backdoor->call_log()) {
    if (entry["args"].value("sessionId", "") != sid) continue;
    if (entry["fn"] == "session_close") seen.push_back("close");
    if (entry["fn"] != "session_handle_ui_key_event") continue;
    seen.push_back(std::string(entry["args"]["downOrUp"].get<bool>() ? "down " : "up ") +
                   std::to_string(entry["args"]["usbHid"].get<int>()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"down 225", "up 225", "close"}));
}

// Input the window queued but had not sent yet when it closed: the session clock outlives the window, so the queue's
// answer for that input comes after the window and its session context are gone, and nothing of them may be touched
// then. Each case closes a session window of its own while its input is still queued.
TEST_F(SessionWindowTest, InputStillQueuedWhenItsWindowClosesTouchesNothingOfTheGoneWindow) {
  open_main_window();  // the product: keys and mouse go through the ordered queues
  struct Case {
    const char* name;
    bool hold_left_first;
    std::function<void(models::InputModel&)> queue_input;
  };
  const std::vector<Case> cases = {
      {"a key press", false,
       [](models::InputModel& input) {
         models::KeyEvent press;
         press.usbHid = 0x00070004;  // A
         press.logicalKey = 0x61;
         press.character = "a";
         input.handleKeyEvent(press);
       }},
      {"the release of a held button when the window loses focus", true,
       [](models::InputModel& input) { input.onWindowBlur(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui_engine::WindowId id = 0;
    ASSERT_TRUE(open_session_window(id));
    desktop::pages::SessionPage* session_page = page();
    std::string sid;
    ASSERT_TRUE(core_session_added(sid));
    models::InputModel& input = session_page->session().inputModel();
    if (c.hold_left_first) {
      backdoor->parlane_test_clear_call_log();
      runtime::start_detached(input.sendMouse("down", "left"));
      ASSERT_TRUE(spin_until([&] {
        settle(1);
        return backdoor->calls_of("session_send_mouse").size() == 1;
      })) << "the press reached the core";
    }
    c.queue_input(input);
    host->controller(id)->close();  // on the same turn: the queued input has not run
    ASSERT_TRUE(spin_until([&] {
      settle(1);
      return session_state(sid).is_null();
    })) << "the closed window's session reached the core's close";
    settle();
  }
}

// An image larger than the view with a scrolling style sits in scroll views: "scrollbar" shows the bars and a bar
// moves the image; "scrolledge" hides them and scrolls while the pointer rests in the edge zone. The main window of
// this test cannot move the system pointer, so the view scrolls frame by frame on the session clock.
TEST_F(SessionWindowTest, AnOverflowingImageScrollsWithTheBarsOrAtTheEdges) {
  open_main_window();
  ui_engine::WindowId id = 0;
  ASSERT_TRUE(open_session_window(id));
  desktop::pages::SessionPage* session_page = page();
  auto* view = dynamic_cast<desktop::widgets::RemoteFrameView*>(session_page->frameView());
  ASSERT_NE(view, nullptr);
  view->window()->resize(1200, 900);
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return view->height() > 200 && view->width() > 200;
  })) << "the remote screen takes the window's room: " << view->width() << "x" << view->height();
  models::FFI& session = session_page->session();
  std::string sid;
  ASSERT_TRUE(core_session_added(sid));
  bridge::ParlaneImpl* core = session.context().core();
  ASSERT_NE(core, nullptr);
  auto await_core = [&](auto future) {
    EXPECT_TRUE(spin_until([&] {
      settle(1);
      return future.is_ready();
    }));
  };
  await_core(core->sessionSetViewStyle(session.sessionId(), "original"));
  await_core(core->sessionSetScrollStyle(session.sessionId(), "scrollbar"));

  push({{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "ada"}, {"hostname", "lab-mac"}, {"platform", "Linux"},
        {"sas_enabled", "false"}, {"current_display", "0"},
        {"displays", json::array({{{"x", 0}, {"y", 0}, {"width", 2400}, {"height", 1600}}}).dump()},
        {"features", "{}"}, {"platform_additions", ""}});
  std::vector<uint8_t> frame(2400u * 1600u * 4u, 0x80);
  ASSERT_TRUE(backdoor->parlane_test_push_frame(sid.c_str(), 0, 2400, 1600, frame.data()));
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return view->paintedFrames() > 0 && view->scrollsHorizontally();
  })) << "the first image fits the canvas with the scrollbar style: painted " << view->paintedFrames() << ", style "
       << models::scrollStyleName(session.canvasModel().scrollStyle()) << ", scale " << session.canvasModel().scale()
       << ", view " << view->width() << "x" << view->height();
  models::CanvasModel& canvas = session.canvasModel();
  EXPECT_EQ(canvas.scrollStyle(), models::ScrollStyle::scrollbar);
  EXPECT_TRUE(view->scrollsVertically());
  EXPECT_TRUE(view->horizontalBar()->isVisible());
  EXPECT_EQ(view->horizontalBar()->maximum(), static_cast<int>(std::ceil(2400 * canvas.scale() - view->width())));
  view->horizontalBar()->setValue(view->horizontalBar()->maximum() / 2);
  settle();
  EXPECT_NEAR(canvas.scrollX(), (view->horizontalBar()->maximum() / 2) / (2400 * canvas.scale()), 1e-3)
      << "a bar's scroll reaches the canvas";

  // The edge style: the bars hide, and a pointer resting at the left edge scrolls the image back.
  await_core(core->sessionSetScrollStyle(session.sessionId(), "scrolledge"));
  auto restyled = canvas.updateScrollStyle();
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return restyled.is_ready();
  }));
  EXPECT_FALSE(view->horizontalBar()->isVisible());
  EXPECT_TRUE(view->scrollsHorizontally());
  const QPointF inner(view->width() / 2.0, view->height() / 2.0);
  QEnterEvent enter(inner, view->mapTo(view->window(), inner), view->mapToGlobal(inner));
  QApplication::sendEvent(view, &enter);
  auto move_to = [&](QPointF at) {
    QMouseEvent moved(QEvent::MouseMove, at, view->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(view, &moved);
    settle();
  };
  move_to(inner);
  EXPECT_EQ(canvas.edgeScrollState(), models::EdgeScrollState::active);
  const int before = view->horizontalBar()->value();
  ASSERT_GT(before, 50);
  move_to(QPointF(10, inner.y()));
  drive(500);
  EXPECT_FALSE(canvas.bumpMouseUsable()) << "the main window could not move the pointer";
  EXPECT_LT(view->horizontalBar()->value(), before) << "the ticker scrolled the image towards its left edge";
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(view, &leave);
  EXPECT_EQ(canvas.edgeScrollState(), models::EdgeScrollState::inactive);
  const int stopped = view->horizontalBar()->value();
  drive(300);
  EXPECT_EQ(view->horizontalBar()->value(), stopped) << "leaving the view stops the scrolling";
  host->controller(id)->close();
  ASSERT_TRUE(spin_until([&] {
    drive(100);  // the close may wait on the session clock
    return session_state(sid).is_null();
  })) << [&] {
    std::string tail;
    for (std::size_t k = logs.size() > 15 ? logs.size() - 15 : 0; k < logs.size(); ++k) tail += logs[k] + "\n";
    return tail;
  }();
}

// Over the picture the remote side's cursor becomes the platform cursor through the window's custom-cursor plug-in
// (outside the product, which keeps the local arrow); without input permission the forbidden cursor shows.
TEST_F(SessionWindowTest, TheRemoteCursorBecomesThePlatformCursorOverThePicture) {
  backdoor->parlane_test_set_app_name("Parlane");
  open_main_window();
  ui_engine::WindowId id = 0;
  ASSERT_TRUE(open_session_window(id));
  ui_engine::EngineView& engine = sub_launchers.back()->view();
  auto plugin = std::make_shared<ui_engine::CustomCursorPlugin>(engine.messenger(), &engine);
  desktop::pages::SessionPage* session_page = page();
  auto* view = dynamic_cast<desktop::widgets::RemoteFrameView*>(session_page->frameView());
  ASSERT_NE(view, nullptr);
  std::string sid;
  ASSERT_TRUE(core_session_added(sid));
  push({{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "ada"}, {"hostname", "lab-mac"}, {"platform", "Linux"},
        {"sas_enabled", "false"}, {"current_display", "0"},
        {"displays", json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}}).dump()},
        {"features", "{}"}, {"platform_additions", ""}});
  // Every pixel its own opaque colour, red growing to the right (opaque: premultiplied or not reads the same).
  std::vector<uint8_t> rgba(16 * 16 * 4, 0);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      uint8_t* p = &rgba[static_cast<std::size_t>((y * 16 + x) * 4)];
      p[0] = static_cast<uint8_t>(x * 16 + 15);
      p[1] = static_cast<uint8_t>(y * 13);
      p[2] = static_cast<uint8_t>(200 - x - y);
      p[3] = 255;
    }
  }
  ASSERT_TRUE(backdoor->parlane_test_push_cursor(sid.c_str(), "7", 2, 3, 16, 16, rgba.data()));
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return session_page->session().cursorModel().cacheRecord() != nullptr;
  }));
  const QPointF inner(5, 5);
  QEnterEvent enter(inner, view->mapTo(view->window(), inner), view->mapToGlobal(inner));
  QApplication::sendEvent(view, &enter);
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return !plugin->shownName().empty();
  })) << "the picture's cursor was registered and shown";
  const double ratio = view->devicePixelRatioF();
  const int side = static_cast<int>(std::ceil(16 / ratio));
  EXPECT_EQ(plugin->shownOn(), view);
  EXPECT_EQ(view->cursor().pixmap().size(), QSize(side, side));
  EXPECT_EQ(view->cursor().pixmap().toImage().pixelColor(side - 1, side / 2).red(), 255);
  EXPECT_EQ(plugin->shownName().rfind("_123456789_7_", std::string::npos) != std::string::npos, true)
      << plugin->shownName();
  if (QGuiApplication::platformName() == QStringLiteral("xcb")) {
    // On the X server: the pointer moved into the picture for real, the server's cursor is the remote side's
    // picture with its hot spot, read back through XFixes.
    ASSERT_EQ(ratio, 1.0) << "the X check wants one cursor pixel per screen pixel";
    // The test's window is small: made large enough that the pointer lands on the picture.
    view->window()->resize(1000, 800);
    ASSERT_TRUE(spin_until([&] {
      settle(1);
      return view->visibleRegion().boundingRect().contains(QPoint(40, 40));
    })) << "the picture is not on the screen";
    const QPoint at = view->mapTo(view->window(), QPoint(40, 40));
    // The Enter sent above already marks the view as under the pointer, so that tells nothing of the real pointer.
    // The window's cursor becomes the view's when Qt takes in the server's crossing or motion at that point: the
    // window's own event there is what the server's cursor is read after.
    struct ArrivalWatch : QObject {
      QPoint at;
      bool seen = false;
      bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->spontaneous() && (event->type() == QEvent::MouseMove || event->type() == QEvent::Enter) &&
            static_cast<QSinglePointEvent*>(event)->position().toPoint() == at) {
          seen = true;
        }
        return QObject::eventFilter(watched, event);
      }
    } arrival;
    arrival.at = at;
    QWindow* native = view->window()->windowHandle();
    ASSERT_NE(native, nullptr);
    native->installEventFilter(&arrival);
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"),
                  {QStringLiteral("mousemove"), QStringLiteral("--sync"), QStringLiteral("--window"),
                   QString::number(view->window()->winId()), QString::number(at.x()), QString::number(at.y())});
    ASSERT_TRUE(xdotool.waitForFinished(30000) && xdotool.exitCode() == 0) << "xdotool could not move the pointer";
    const bool arrived = spin_until([&] {
      settle(1);
      return arrival.seen;
    });
    native->removeEventFilter(&arrival);
    ASSERT_TRUE(arrived) << "the window had no event of the pointer at " << at.x() << "," << at.y();
    EXPECT_TRUE(view->underMouse());
    const velmora::testing_qt::X11Cursor server = velmora::testing_qt::read_x11_cursor(16, 16);
    ASSERT_TRUE(server.error.empty()) << server.error;
    EXPECT_EQ((std::vector<int>{server.width, server.height, server.xhot, server.yhot}),
              (std::vector<int>{16, 16, 2, 3}));
    std::vector<uint32_t> expected;
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      expected.push_back(qRgba(rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]));
    }
    EXPECT_EQ(server.argb, expected);
  }

  // No input permission: the forbidden sign with its hot spot at the arrow's tip.
  session_page->session().ffiModel().setPermissions({{"keyboard", false}});
  view->refreshCursor();
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return plugin->shownName().find("_-2_") != std::string::npos;
  })) << plugin->shownName();
  EXPECT_EQ(view->cursor().hotSpot(), QPoint(0, 0));
  EXPECT_EQ(view->cursor().pixmap().size(), QSize(static_cast<int>(std::ceil(32 / ratio)), static_cast<int>(std::ceil(32 / ratio))));

  // Leaving the picture gives the cursor back to the area around it.
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(view, &leave);
  EXPECT_FALSE(view->testAttribute(Qt::WA_SetCursor));
  plugin.reset();  // it answers on the window's messenger, which goes with the window
  host->controller(id)->close();
  ASSERT_TRUE(spin_until([&] {
    drive(100);
    return session_state(sid).is_null();
  }));
}

// System keys go to the remote side only while the pointer is over the remote screen: its edge crossings (not the
// cursor refreshes in between) and the end of the remote-desktop page tell the core.
// With two tabs, keys reach the core only from the selected tab's picture and only while the pointer is over it:
// over the picture a key arrives for that tab's session, with the pointer on the tab bar none arrives for any, and
// back over the picture they arrive again; after the window went into full screen and back they still do. On the
// X server the pointer is moved and the key typed through xdotool; offscreen the crossing events are sent.
TEST_F(SessionWindowTest, KeysReachTheCoreOnlyWhileThePointerIsOverTheSelectedTabsPicture) {
  const bool x11 = QGuiApplication::platformName() == QStringLiteral("xcb");
  // On the X server the windows are managed by Debian's openbox, which takes them in and out of full screen.
  velmora::testing::TempDir wm_logs{"velmora-openbox"};
  std::unique_ptr<velmora::testing::BackgroundProcess> window_manager;
  if (x11) {
    velmora::testing_qt::StartedWindowManager wm = velmora::testing_qt::start_openbox(wm_logs.path() / "openbox.log");
    ASSERT_TRUE(wm.process) << wm.failure;
    window_manager = std::move(wm.process);
  }
  open_main_window();
  ui_engine::WindowId id = 0;
  ASSERT_TRUE(open_session_window(id));
  desktop::pages::SessionPage* first = page();
  std::optional<runtime::Reply> added;
  host->invoke(ui_engine::kMainWindowId, id,
               runtime::MethodCall{"new_remote_desktop", runtime::Value(std::string(R"({"id":"222333444"})"))},
               [&](runtime::Reply reply) { added = std::move(reply); });
  desktop::pages::SessionPage* second = nullptr;
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    for (QWidget* w : sub_launchers.back()->root()->findChildren<QWidget*>()) {
      if (auto* p = dynamic_cast<desktop::pages::SessionPage*>(w); p != nullptr && p != first) second = p;
    }
    return added.has_value() && second != nullptr;
  }));
  const json peer_info = {{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "ada"}, {"hostname", "lab"},
                          {"platform", "Linux"}, {"sas_enabled", "false"}, {"current_display", "0"},
                          {"displays", json::array({{{"x", 0}, {"y", 0}, {"width", 640}, {"height", 480}}}).dump()},
                          {"features", "{}"}, {"platform_additions", ""}};
  for (desktop::pages::SessionPage* p : {first, second}) {
    const std::string sid = p->session().sessionId().text();
    ASSERT_TRUE(backdoor->parlane_test_push_session_event(sid.c_str(), peer_info.dump().c_str()));
    ASSERT_TRUE(backdoor->parlane_test_push_session_event(
        sid.c_str(), json{{"name", "permission"}, {"keyboard", "true"}}.dump().c_str()));
  }
  settle();
  auto controller = sub_launchers.back()->view().ui().registry().find<desktop::widgets::DesktopTabController>();
  ASSERT_NE(controller, nullptr);
  controller->jumpToByKey("222333444");
  auto* view = dynamic_cast<desktop::widgets::RemoteFrameView*>(second->frameView());
  ASSERT_NE(view, nullptr);
  QWidget* window = view->window();
  const std::string window_id = "0x" + QString::number(window->winId(), 16).toStdString();
  // Large enough for the picture to take room below the session's lines.
  window->resize(1000, 800);
  // The window (or, with `main`, the main window) gets the focus: through the window manager on the X server.
  auto activate = [&](QWidget* which) {
    if (x11) {
      const auto done = velmora::testing::run_process(
          {"xdotool", "windowactivate", "--sync", std::to_string(which->winId())});
      ASSERT_EQ(done.exit_code, 0) << done.err;
    } else {
      QApplication::setActiveWindow(which);
    }
    ASSERT_TRUE(spin_until([&] {
      settle(1);
      return which->isActiveWindow();
    })) << "the window did not become active";
  };
  activate(window);
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return window->isActiveWindow() && view->isVisible() && view->width() > 100 && view->height() > 100;
  })) << "the window is not active with the second tab shown: active " << window->isActiveWindow() << ", shown "
         << view->isVisible() << ", " << view->width() << "x" << view->height();
  desktop::pages::KeyboardContext* keyboard = second->keyboardContext();
  ASSERT_NE(keyboard, nullptr);
  ASSERT_NE(first->keyboardContext(), nullptr);

  // The pointer over the picture (true) or over the tab bar. Each move goes to a new spot: xdotool's --sync waits for
  // a movement, and a move to where the pointer already is makes none.
  int moves = 0;
  auto point = [&](bool over) {
    const int step = 7 * (++moves % 10);
    const QPoint local =
        over ? QPoint(view->width() / 2 + step, view->height() / 2) : QPoint(view->width() / 2 + step, -10);
    if (x11) {
      const QPoint at = view->mapTo(window, local);
      const auto moved = velmora::testing::run_process({"xdotool", "mousemove", "--sync", "--window",
                                                        std::to_string(window->winId()), std::to_string(at.x()),
                                                        std::to_string(at.y())});
      ASSERT_EQ(moved.exit_code, 0) << moved.err;
    } else if (over) {
      QEnterEvent enter(QPointF(local), QPointF(view->mapTo(window, local)), QPointF(view->mapToGlobal(local)));
      QApplication::sendEvent(view, &enter);
    } else {
      QEvent leave(QEvent::Leave);
      QApplication::sendEvent(view, &leave);
    }
    ASSERT_TRUE(spin_until([&] {
      settle(1);
      return keyboard->pointerOverImage() == over;
    })) << "the page did not see the pointer " << (over ? "enter" : "leave");
  };
  // The key calls of one "a" typed now, by session id.
  auto type_a = [&]() -> std::vector<std::string> {
    backdoor->parlane_test_clear_call_log();
    if (x11) {
      const auto typed = velmora::testing::run_process({"xdotool", "key", "a"});
      EXPECT_EQ(typed.exit_code, 0) << typed.err;
    } else {
      QWidget* target = QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : window;
      QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0x61, 0, QStringLiteral("a"));
      QKeyEvent release(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, 38, 0x61, 0, QStringLiteral("a"));
      QApplication::sendEvent(target, &press);
      QApplication::sendEvent(target, &release);
    }
    // The key's own round trip: the core has taken every call made before the flush.
    settle();
    std::vector<std::string> sessions;
    for (const json& entry : backdoor->call_log()) {
      const std::string fn = entry["fn"];
      if (fn == "session_handle_ui_key_event" || fn == "session_handle_ui_raw_key_event" || fn == "session_input_key") {
        sessions.push_back(entry["args"].value("sessionId", ""));
      }
    }
    return sessions;
  };
  const std::string sid2 = second->session().sessionId().text();
  point(true);
  ASSERT_TRUE(keyboard->keyboardGrabbed()) << "over the selected tab's picture the page holds the keyboard";
  EXPECT_FALSE(first->keyboardContext()->keyboardGrabbed()) << "the hidden tab never grabs";
  std::vector<std::string> sent = type_a();
  ASSERT_FALSE(sent.empty()) << "the key over the picture reached no session";
  for (const std::string& sid : sent) EXPECT_EQ(sid, sid2);

  point(false);
  EXPECT_FALSE(keyboard->keyboardGrabbed());
  EXPECT_TRUE(type_a().empty()) << "a key typed with the pointer on the tab bar reached a session";

  point(true);
  sent = type_a();
  ASSERT_FALSE(sent.empty()) << "back over the picture the key reached no session";
  for (const std::string& sid : sent) EXPECT_EQ(sid, sid2);

  // Into full screen and back (wmctrl asks openbox on the X server): the next key still reaches the core.
  for (const bool on : {true, false}) {
    if (x11) {
      const auto done = velmora::testing::run_process(
          {"wmctrl", "-i", "-r", window_id, "-b", std::string(on ? "add" : "remove") + ",fullscreen"});
      ASSERT_EQ(done.exit_code, 0) << done.err;
    } else {
      host->controller(id)->set_full_screen(on);
    }
    ASSERT_TRUE(spin_until([&] {
      settle(1);
      return static_cast<bool>(window->windowState() & Qt::WindowFullScreen) == on && !keyboard->recovery().pending();
    })) << "the window did not " << (on ? "enter" : "leave") << " full screen";
  }
  point(true);
  sent = type_a();
  ASSERT_FALSE(sent.empty()) << "after full screen the key reached no session";
  for (const std::string& sid : sent) EXPECT_EQ(sid, sid2);

  // A modifier held in the picture is released in the core when another window gets the focus.
  backdoor->parlane_test_clear_call_log();
  if (x11) {
    ASSERT_EQ(velmora::testing::run_process({"xdotool", "keydown", "shift"}).exit_code, 0);
  } else {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier, 50, 0xffe1, 0);
    QApplication::sendEvent(QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : view, &press);
  }
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return backdoor->calls_of("session_handle_ui_key_event").size() == 1;
  })) << "the Shift press reached no session";
  activate(main_window.get());
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return backdoor->calls_of("session_handle_ui_key_event").size() == 2;
  })) << "no release followed the press";
  if (x11) (void)velmora::testing::run_process({"xdotool", "keyup", "shift"});
  const auto keys = backdoor->calls_of("session_handle_ui_key_event");
  EXPECT_EQ(keys[1]["args"]["usbHid"], 225) << "the held Shift is released";
  EXPECT_EQ(keys[1]["args"]["downOrUp"], false);
  EXPECT_FALSE(keyboard->keyboardGrabbed());

  // The last tab's close takes the window with it, within two seconds (read back from the X server).
  controller->closeBy(std::string("222333444"));
  settle();
  ASSERT_EQ(controller->length(), 1);
  const auto closed_at = std::chrono::steady_clock::now();
  controller->closeBy(std::string("123456789"));
  auto viewable = [&] {
    if (!x11) return host->controller(id).has_value() && host->controller(id)->is_visible();
    const auto info = velmora::testing::run_process({"xwininfo", "-id", window_id});
    return info.exit_code == 0 && info.out.find("IsViewable") != std::string::npos;
  };
  EXPECT_TRUE(spin_until(
      [&] {
        settle(1);
        return !viewable();
      },
      std::chrono::seconds(2)))
      << "the window was still shown "
      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed_at).count()
      << " ms after its last tab closed";
}

// The whole page as the screen shows it: a frame pushed by the core fills the picture, and the quality monitor is
// drawn over the page 10 from its top and right edges. On the X server the window is read back by ImageMagick's import
// and its pixels by PIL; offscreen the window's own grab is read.
TEST_F(SessionWindowTest, TheScreenShowsTheFrameInThePageWithTheQualityMonitorAtItsCorner) {
  open_main_window();
  ui_engine::WindowId id = 0;
  ASSERT_TRUE(open_session_window(id));
  desktop::pages::SessionPage* session_page = page();
  std::string sid;
  ASSERT_TRUE(core_session_added(sid));
  push({{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "ada"}, {"hostname", "lab"}, {"platform", "Linux"},
        {"sas_enabled", "false"}, {"current_display", "0"},
        {"displays", json::array({{{"x", 0}, {"y", 0}, {"width", 640}, {"height", 480}}}).dump()},
        {"features", "{}"}, {"platform_additions", ""}});
  auto* view = dynamic_cast<desktop::widgets::RemoteFrameView*>(session_page->frameView());
  ASSERT_NE(view, nullptr);
  QWidget* window = view->window();
  window->resize(1000, 800);
  // One colour over the whole frame, in the core's byte order (blue, green, red, alpha).
  const int red = 0x20, green = 0x80, blue = 0xE0;
  std::vector<uint8_t> frame;
  for (int i = 0; i < 640 * 480; ++i) frame.insert(frame.end(), {blue, green, red, 255});
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return backdoor->parlane_test_push_frame(sid.c_str(), 0, 640, 480, frame.data());
  })) << "the session's stream took no frame";
  Launcher* sub = sub_launchers.back();
  if (!sub->bind()->sessionGetToggleOptionSync(bridge::SessionId(sid), "show-quality-monitor").value_or(false)) {
    auto toggled = sub->bind()->sessionToggleOption(bridge::SessionId(sid), "show-quality-monitor");
    ASSERT_TRUE(spin_until([&] {
      settle(1);
      return toggled.is_ready();
    }));
  }
  auto checked = session_page->session().qualityMonitorModel().checkShowQualityMonitor(sid);
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return checked.is_ready();
  }));
  push({{"name", "update_quality_status"}, {"speed", "1.2MB/s"}, {"fps", R"({"0":30})"}, {"delay", "18"},
        {"target_bitrate", "2000"}, {"codec_format", "VP9"}, {"chroma", "4:2:0"}});
  desktop::pages::SessionPanels* panels = session_page->panels();
  ASSERT_NE(panels, nullptr);
  QWidget* monitor = panels->qualityMonitor();
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return view->paintedFrames() > 0 && !monitor->isHidden() && view->width() > 300 && view->height() > 300;
  })) << "no frame painted or no quality monitor shown";
  settle();
  const QRect placed = monitor->geometry();
  ASSERT_EQ(placed.top(), 10);
  ASSERT_EQ(panels->root()->width() - placed.right() - 1, 10);
  // The remote cursor, shown for this peer: an 8 x 8 picture of its own colour (hot spot at its corner) at the
  // position the peer reports, drawn over the frame.
  const int cursor_red = 0xF0, cursor_green = 0x10, cursor_blue = 0x30;
  std::vector<uint8_t> cursor_rgba;
  for (int i = 0; i < 8 * 8; ++i) cursor_rgba.insert(cursor_rgba.end(), {cursor_red, cursor_green, cursor_blue, 255});
  const std::string peer = session_page->session().id();
  models::ShowRemoteCursorState::init(sub_launchers.back()->sessionContext().registry, peer, true);
  ASSERT_TRUE(backdoor->parlane_test_push_cursor(sid.c_str(), "31", 0, 0, 8, 8, cursor_rgba.data()));
  push({{"name", "cursor_position"}, {"x", 100}, {"y", 50}});
  view->update();
  settle();
  // Where the picture starts, as the view draws it: the first pixels of the frame's colour on its middle lines.
  const QImage own = view->grab().toImage();
  const QColor frame_colour(red, green, blue);
  int picture_left = -1;
  int picture_top = -1;
  for (int x = 0; x < own.width() && picture_left < 0; ++x) {
    if (own.pixelColor(x, own.height() / 2) == frame_colour) picture_left = x;
  }
  for (int y = 0; y < own.height() && picture_top < 0; ++y) {
    if (own.pixelColor(own.width() / 2, y) == frame_colour) picture_top = y;
  }
  ASSERT_GE(picture_left, 0);
  ASSERT_GE(picture_top, 0);
  const QPoint on_cursor = view->mapTo(window, QPoint(picture_left + 100 + 3, picture_top + 50 + 3));
  const QPoint past_cursor = view->mapTo(window, QPoint(picture_left + 100 + 20, picture_top + 50 + 3));
  // Points in window coordinates: the picture's centre, the monitor's centre, the picture just left of it, the
  // cursor and the picture just right of it.
  const QPoint centre = view->mapTo(window, view->rect().center());
  const QPoint on_monitor = monitor->mapTo(window, monitor->rect().center());
  const QPoint beside = monitor->mapTo(window, QPoint(-6, monitor->height() / 2));
  std::vector<std::vector<int>> seen;
  if (QGuiApplication::platformName() == QStringLiteral("xcb")) {
    velmora::testing::TempDir shots{"velmora-page-shot"};
    const std::string file = (shots.path() / "window.png").string();
    testing_qt::spin_turns(20);  // the backing store reaches the server on the loop's next turns
    const auto grabbed = velmora::testing::run_process({"import", "-window", std::to_string(window->winId()), file});
    ASSERT_EQ(grabbed.exit_code, 0) << grabbed.err;
    std::vector<std::string> args = {file};
    for (const QPoint& p : {centre, on_monitor, beside, on_cursor, past_cursor}) {
      args.push_back(std::to_string(p.x()));
      args.push_back(std::to_string(p.y()));
    }
    const auto read = velmora::testing::run_python(
        "import json, sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]).convert('RGB')\n"
        "v = list(map(int, sys.argv[2:]))\n"
        "print(json.dumps([list(im.getpixel((v[i], v[i + 1]))) for i in range(0, len(v), 2)]))\n",
        args);
    ASSERT_EQ(read.exit_code, 0) << read.err;
    seen = json::parse(read.out).get<std::vector<std::vector<int>>>();
  } else {
    const QImage shot = window->grab().toImage();
    for (const QPoint& p : {centre, on_monitor, beside, on_cursor, past_cursor}) {
      const QColor c = shot.pixelColor(p);
      seen.push_back({c.red(), c.green(), c.blue()});
    }
  }
  ASSERT_EQ(seen.size(), 5u);
  const std::vector<int> colour = {red, green, blue};
  EXPECT_EQ(seen[0], colour) << "the picture's centre shows the frame";
  EXPECT_EQ(seen[3], (std::vector<int>{cursor_red, cursor_green, cursor_blue}))
      << "the remote cursor is not drawn where the peer put it";
  EXPECT_EQ(seen[4], colour) << "the cursor reaches past its own size";
  // The picture fills the page: the monitor lies over it, the frame shows right beside it, the monitor's own look
  // at its centre.
  // The picture (at its original size in the middle) is what the page shows right beside the monitor.
  const QColor drawn_beside = view->grab().toImage().pixelColor(view->mapFrom(window, beside));
  EXPECT_EQ(seen[2], (std::vector<int>{drawn_beside.red(), drawn_beside.green(), drawn_beside.blue()}))
      << "the quality monitor does not lie over the picture";
  EXPECT_NE(seen[1], seen[2]) << "the quality monitor is not drawn";
  EXPECT_TRUE(QRect(view->mapTo(window, QPoint(0, 0)), view->size())
                  .contains(QRect(monitor->mapTo(window, QPoint(0, 0)), monitor->size())));
  EXPECT_EQ(view->mapTo(window, QPoint(0, 0)), panels->root()->mapTo(window, QPoint(0, 0)))
      << "the picture does not start at the page's corner";
  // The page's own lines lie in a box over the picture's lower left corner, clear of the monitor.
  auto* info = session_page->findChild<QWidget*>(QStringLiteral("SessionInfo"));
  ASSERT_NE(info, nullptr);
  const QRect info_box(info->mapTo(window, QPoint(0, 0)), info->size());
  EXPECT_EQ(info_box.bottom(), view->mapTo(window, QPoint(0, view->height() - 1)).y());
  EXPECT_FALSE(info_box.intersects(QRect(monitor->mapTo(window, QPoint(0, 0)), monitor->size())));
  EXPECT_FALSE(info_box.contains(centre));
}

TEST_F(SessionWindowTest, ADisplayRenderingIntoItsTextureShowsEachWrittenFrameInThePage) {
  texture_plugin = true;
  open_main_window();
  ui_engine::WindowId id = 0;
  ASSERT_TRUE(open_session_window(id));
  desktop::pages::SessionPage* session_page = page();
  std::string sid;
  ASSERT_TRUE(core_session_added(sid));
  push({{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "ada"}, {"hostname", "lab"}, {"platform", "Linux"},
        {"sas_enabled", "false"}, {"current_display", "0"},
        {"displays", json::array({{{"x", 0}, {"y", 0}, {"width", 640}, {"height", 480}}}).dump()},
        {"features", "{}"}, {"platform_additions", ""}});
  auto* view = dynamic_cast<desktop::widgets::RemoteFrameView*>(session_page->frameView());
  ASSERT_NE(view, nullptr);
  view->window()->resize(1000, 800);
  // The display renders into the pixel-buffer texture the page's texture model registered for it.
  models::TextureModel& textures = session_page->session().textureModel();
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    const models::TextureControl* control = textures.control(0);
    return control != nullptr && control->rgbaTextureId() >= 0 &&
           backdoor->parlane_test_push_texture(sid.c_str(), 0, false);
  })) << "no texture registered";
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return textures.control(0)->textureId() >= 0 && view->isVisible();
  }));
  // Each frame the core writes into the texture repaints the page by itself, and the paint shows its pixels.
  QRgb previous = qRgb(1, 2, 3);
  for (const QRgb colour : {qRgb(0x20, 0x80, 0xE0), qRgb(0xC0, 0x30, 0x10)}) {
    std::vector<uint8_t> frame;
    for (int i = 0; i < 640 * 480; ++i) {
      frame.insert(frame.end(), {static_cast<uint8_t>(qBlue(colour)), static_cast<uint8_t>(qGreen(colour)),
                                 static_cast<uint8_t>(qRed(colour)), 255});
    }
    const uint64_t before = view->paintedFrames();
    ASSERT_TRUE(backdoor->parlane_test_push_frame(sid.c_str(), 0, 640, 480, frame.data()));
    ASSERT_TRUE(spin_until([&] {
      settle(1);
      return view->paintedFrames() > before;
    })) << "the written frame was not painted";
    // Wherever and however large the canvas placed it: the frame's colour shows, the frame before's nowhere.
    const QImage shown = view->grab().toImage();
    int now = 0;
    int older = 0;
    for (int y = 0; y < shown.height(); ++y) {
      for (int x = 0; x < shown.width(); ++x) {
        now += shown.pixel(x, y) == colour ? 1 : 0;
        older += shown.pixel(x, y) == previous ? 1 : 0;
      }
    }
    EXPECT_GT(now, 1000) << std::hex << colour;
    EXPECT_EQ(older, 0) << std::hex << colour;
    // Whole and centred in the view: the peer's displays came while the view was still being laid out.
    EXPECT_EQ(drawn_box(*view, colour), centred_in(*view, 640, 480)) << std::hex << colour;
    previous = colour;
  }
  // The decoded path took none of them.
  EXPECT_EQ(session_page->session().imageModel().image(), nullptr);
}

TEST_F(SessionWindowTest, ADecodedPictureShownBeforeTheWindowGrewIsCentredInTheRoomItHasAfterwards) {
  expect_centred_after_the_window_grew(false);
}

TEST_F(SessionWindowTest, ATexturePictureShownBeforeTheWindowGrewIsCentredInTheRoomItHasAfterwards) {
  expect_centred_after_the_window_grew(true);
}

TEST_F(SessionWindowTest, SystemKeysStayLocalUnlessThePointerIsOverTheRemoteScreen) {
  open_main_window();
  ui_engine::WindowId id = 0;
  ASSERT_TRUE(open_session_window(id));
  auto* view = dynamic_cast<desktop::widgets::RemoteFrameView*>(page()->frameView());
  ASSERT_NE(view, nullptr);
  std::string sid;
  ASSERT_TRUE(core_session_added(sid));
  // The window may open under the pointer where an earlier test left it (the picture fills the page): the pointer
  // starts outside.
  {
    QEvent away(QEvent::Leave);
    QApplication::sendEvent(view, &away);
    view->refreshCursor();
    settle();
  }
  backdoor->parlane_test_clear_call_log();
  auto stops = [&] {
    std::vector<bool> out;
    for (const json& call : backdoor->calls_of("host_stop_system_key_propagate")) out.push_back(call["args"]["stopped"]);
    return out;
  };
  const QPointF inner(5, 5);
  QEnterEvent enter(inner, view->mapTo(view->window(), inner), view->mapToGlobal(inner));
  QApplication::sendEvent(view, &enter);
  view->refreshCursor();
  view->refreshCursor();
  settle();
  EXPECT_EQ(stops(), std::vector<bool>{false});
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(view, &leave);
  view->refreshCursor();
  settle();
  EXPECT_EQ(stops(), (std::vector<bool>{false, true}));
  QApplication::sendEvent(view, &enter);
  settle();
  host->controller(id)->close();
  ASSERT_TRUE(spin_until([&] {
    drive(100);
    return session_state(sid).is_null();
  }));
  EXPECT_EQ(stops(), (std::vector<bool>{false, true, false, true})) << "the page's end stops them again";
}

TEST_F(SessionWindowTest, TheDisplayButtonsOfASessionWindowShowTheirDisplayInTheSameTab) {
  open_main_window();
  ui_engine::WindowId id = 0;
  ASSERT_TRUE(open_session_window(id)) << "the remote-desktop window shows its session page";
  desktop::pages::SessionPage* session_page = page();
  std::string sid;
  ASSERT_TRUE(core_session_added(sid)) << "the session was added to the core";
  push({{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "ada"}, {"hostname", "lab-mac"}, {"platform", "Linux"},
        {"sas_enabled", "false"}, {"current_display", "0"},
        {"displays", json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}},
                                  {{"x", 1920}, {"y", 0}, {"width", 1280}, {"height", 1024}}}).dump()},
        {"features", "{}"}, {"platform_additions", ""}});
  QPushButton* all = nullptr;
  QPushButton* second = nullptr;
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    all = session_page->findChild<QPushButton*>(QStringLiteral("SessionDisplayAll"));
    second = session_page->findChild<QPushButton*>(QStringLiteral("SessionDisplay1"));
    return all != nullptr && second != nullptr;
  })) << "a peer with two displays gets a button per display and one for both";
  EXPECT_NE(session_page->findChild<QPushButton*>(QStringLiteral("SessionDisplay0")), nullptr);
  EXPECT_FALSE(all->isChecked());

  all->click();
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return session_state(sid)["shown_displays"] == json::array({0, 1});
  })) << "the core shows both displays: " << session_state(sid).dump();
  EXPECT_EQ(session_page->session().ffiModel().pi.currentDisplay, -1);
  EXPECT_EQ(session_page->session().ffiModel().selectedDisplay, -1);
  EXPECT_TRUE(all->isChecked());

  second->click();
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return session_state(sid)["shown_displays"] == json::array({1});
  })) << "the core shows the second display: " << session_state(sid).dump();
  EXPECT_EQ(session_page->session().ffiModel().selectedDisplay, 1);
  EXPECT_TRUE(second->isChecked());
  EXPECT_FALSE(all->isChecked());
  EXPECT_EQ(page(), session_page) << "the display changed in the same tab, no other page was made";
}

// The panels floating over a remote session: the chat window (its button, the blocking layer while it has the focus,
// sending and receiving), the quality monitor switched on by the session's option, the mobile bar of a phone peer
// and its hiding, which the core keeps.
TEST_F(SessionWindowTest, TheFloatingPanelsOfARemoteSessionChatShowTheQualityAndTheMobileBar) {
  open_main_window();
  ui_engine::WindowId id = 0;
  ASSERT_TRUE(open_session_window(id));
  desktop::pages::SessionPage* session_page = page();
  desktop::pages::SessionPanels* panels = session_page->panels();
  ASSERT_NE(panels, nullptr);
  const std::string sid = session_page->session().sessionId().text();
  session_page->window()->resize(1100, 760);
  settle();
  push({{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "ada"}, {"hostname", "lab-phone"},
        {"platform", "Android"}, {"sas_enabled", "false"}, {"current_display", "0"},
        {"displays", json::array({{{"x", 0}, {"y", 0}, {"width", 1080}, {"height", 2400}}}).dump()},
        {"features", "{}"}, {"platform_additions", ""}});

  // Chat: the button carries the peer's unread count; it opens the window (the count goes back to 0), which blocks
  // the page below until the page is pressed.
  auto* chat_button = qobject_cast<QPushButton*>(panels->chatButton());
  ASSERT_NE(chat_button, nullptr);
  auto badge_text = [&] {
    for (QLabel* label : chat_button->findChildren<QLabel*>()) {
      if (!label->text().isEmpty() && !label->isHidden()) return label->text();
    }
    return QString();
  };
  EXPECT_EQ(badge_text(), QString()) << "nothing unread";
  ASSERT_TRUE(models::UnreadChatCountState::set(sub_launchers.back()->view().ui().registry(), "123456789", 3));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(badge_text(), QStringLiteral("3"));
  chat_button->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(badge_text(), QString());
  ASSERT_NE(panels->chatWindow(), nullptr);
  // A drag of the window tells the chat model where it is now.
  EXPECT_FALSE(session_page->session().chatModel().chatWindowPosition());
  const QPoint chat_at = panels->chatWindow()->pos();
  // Up and right: the chat button sits in the page's lower corner, the window opened by it at the page's bottom.
  panels->chatWindow()->drag(30, -20);
  ASSERT_TRUE(session_page->session().chatModel().chatWindowPosition());
  EXPECT_EQ(*session_page->session().chatModel().chatWindowPosition(),
            (models::ChatModel::WindowPosition{chat_at.x() + 30.0, chat_at.y() - 20.0}));
  EXPECT_EQ(panels->chatWindow()->pos(), chat_at + QPoint(30, -20));
  EXPECT_TRUE(panels->overlayState().middleBlocked().get());
  EXPECT_TRUE(session_page->session().chatModel().isShowing());
  QWidget* blocker = panels->root()->blocker();
  EXPECT_FALSE(blocker->testAttribute(Qt::WA_TransparentForMouseEvents)) << "presses meant for the page stop here";
  QMouseEvent down(QEvent::MouseButtonPress, QPointF(5, 5), blocker->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(blocker, &down);
  EXPECT_FALSE(panels->overlayState().middleBlocked().get());
  EXPECT_FALSE(panels->chatFocused());
  desktop::pages::ChatPageView* chat_page = nullptr;
  for (QWidget* child : panels->chatWindow()->findChildren<QWidget*>()) {
    if (auto* found = dynamic_cast<desktop::pages::ChatPageView*>(child)) chat_page = found;
  }
  ASSERT_NE(chat_page, nullptr);
  chat_page->input()->setText(QStringLiteral("  hello  "));
  chat_page->send();
  settle();
  const auto sent = backdoor->calls_of("session_send_chat");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["args"]["text"], "hello");
  push({{"name", "chat_client_mode"}, {"text", "hi back"}});
  // Drawn as the connection manager's chat: today's separator, then each message with its time.
  ASSERT_EQ(chat_page->list()->count(), 3);
  EXPECT_TRUE(chat_page->list()->item(0)->data(desktop::pages::kChatSeparatorRole).toBool());
  EXPECT_EQ(chat_page->list()->item(1)->text(), QStringLiteral("hello"));
  EXPECT_EQ(chat_page->list()->item(2)->text(), QStringLiteral("hi back"));
  EXPECT_TRUE(chat_page->list()->item(1)->data(desktop::pages::kChatOutgoingRole).toBool());
  EXPECT_FALSE(chat_page->list()->item(2)->data(desktop::pages::kChatOutgoingRole).toBool());
  EXPECT_FALSE(chat_page->list()->item(2)->data(desktop::pages::kChatTimeRole).toString().isEmpty());
  EXPECT_NE(dynamic_cast<desktop::pages::ChatBubbleDelegate*>(chat_page->list()->itemDelegate()), nullptr);
  chat_button->click();
  EXPECT_EQ(panels->chatWindow(), nullptr) << "the button closes it again";
  EXPECT_FALSE(session_page->session().chatModel().isShowing());

  // Quality monitor: off until the session's option says so, then the figures the core reports.
  EXPECT_TRUE(panels->qualityMonitor()->isHidden());
  Launcher* sub = sub_launchers.back();
  auto toggled = sub->bind()->sessionToggleOption(bridge::SessionId(sid), "show-quality-monitor");
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return toggled.is_ready();
  }));
  auto checked = session_page->session().qualityMonitorModel().checkShowQualityMonitor(sid);
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return checked.is_ready();
  }));
  push({{"name", "update_quality_status"}, {"speed", "1.2MB/s"}, {"fps", R"({"0":30})"}, {"delay", "18"},
        {"target_bitrate", "2000"}, {"codec_format", "VP9"}, {"chroma", "4:2:0"}});
  EXPECT_FALSE(panels->qualityMonitor()->isHidden());
  auto* fps = panels->qualityMonitor()->findChild<QLabel*>(QStringLiteral("value:FPS"));
  ASSERT_NE(fps, nullptr);
  EXPECT_EQ(fps->text(), QStringLiteral("30"));
  EXPECT_EQ(panels->qualityMonitor()->findChild<QLabel*>(QStringLiteral("value:Delay"))->text(), QStringLiteral("18ms"));
  const QRect placed = panels->qualityMonitor()->geometry();
  EXPECT_EQ(placed.top(), 10);
  EXPECT_EQ(panels->root()->width() - placed.right() - 1, 10) << "10 from the right";

  // The phone peer's navigation bar, centred near the bottom; hiding it is remembered as "showMobileActions".
  ASSERT_NE(panels->mobileActions(), nullptr);
  EXPECT_FALSE(panels->mobileActions()->isHidden());
  const double scale = 2.0;  // the page draws no picture: the canvas scale is 1
  EXPECT_EQ(panels->mobileActions()->width(), static_cast<int>(200 * scale));
  const QRect bar = panels->mobileActions()->geometry();
  EXPECT_NEAR(bar.center().x(), panels->root()->width() / 2, 2) << "centred";
  EXPECT_EQ(bar.top(), panels->root()->height() - static_cast<int>(125 * scale)) << "125 x scale above the bottom";
  // Home goes to the peer as its key; hide goes and is remembered.
  panels->mobileActions()->findChild<QPushButton*>(QStringLiteral("home"))->click();
  settle();
  panels->mobileActions()->findChild<QPushButton*>(QStringLiteral("hide"))->click();
  settle();
  EXPECT_EQ(panels->mobileActions(), nullptr);
  EXPECT_EQ(sub->bind()->getLocalUiOption("showMobileActions").value_or(""), "N");
}

// A file-transfer window runs its session too: once the peer has answered, its page lists the remote home, which
// the stand-in core serves from the folder standing for the remote side.
TEST_F(SessionWindowTest, AFileTransferWindowListsTheRemoteHome) {
  velmora::testing::TempDir remote{"velmora-remote"};
  std::filesystem::create_directories(remote / "photos");
  std::ofstream(remote / "notes.txt") << "n";
  ::setenv("PARLANE_REMOTE_FILES", remote.path().c_str(), 1);
  open_main_window();
  ui_engine::WindowId id = 0;
  ASSERT_TRUE(open_session_window(id, 2)) << "the file-transfer window shows its session page";
  desktop::pages::SessionPage* session_page = page();
  ASSERT_NE(session_page->session().fileModel(), nullptr);
  push({{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "ada"}, {"hostname", "lab-mac"}, {"platform", "Linux"},
        {"sas_enabled", "false"}, {"current_display", "0"}, {"displays", "[]"}, {"features", "{}"},
        {"platform_additions", ""}});
  const bool listed = spin_until([&] {
    settle(1);
    return session_page->remoteFileNames() == QStringList({QStringLiteral("notes.txt"), QStringLiteral("photos")});
  });
  ::unsetenv("PARLANE_REMOTE_FILES");
  EXPECT_TRUE(listed) << session_page->remoteFileNames().join(QStringLiteral(", ")).toStdString();
  EXPECT_EQ(session_page->session().fileModel()->remoteHome(), std::optional<std::string>("/"));

  // The remote side's platform picture, and typing a name's first letter in the listing selects it.
  auto* platform = session_page->findChild<QLabel*>(QStringLiteral("SessionPlatform"));
  ASSERT_NE(platform, nullptr);
  EXPECT_EQ(platform->pixmap().toImage(), common::platform_image("Linux", 34).toImage());
  auto* files = session_page->findChild<QTreeWidget*>(QStringLiteral("SessionRemoteFiles"));
  ASSERT_NE(files, nullptr);
  // The rows: a file's size and time, none for the directory; each with its picture.
  ASSERT_EQ(files->topLevelItemCount(), 2);
  EXPECT_EQ(files->topLevelItem(0)->text(2), QStringLiteral("1.00 B"));
  EXPECT_EQ(files->topLevelItem(1)->text(2), QString());
  EXPECT_TRUE(files->topLevelItem(0)->text(1).endsWith(QStringLiteral("   ")));
  EXPECT_EQ(files->topLevelItem(0)->text(1).size(), 22) << "2024-05-01 17:03:09 and three blanks";
  EXPECT_FALSE(files->topLevelItem(0)->icon(0).isNull());
  EXPECT_FALSE(files->topLevelItem(1)->icon(0).isNull());
  // The header's first divider moves the border between the name and modified columns.
  auto* divider = session_page->findChild<QWidget*>(QStringLiteral("SessionNameDivider"));
  ASSERT_NE(divider, nullptr);
  const double name_before = session_page->fileColumns().name;
  ASSERT_GT(name_before, 0);
  const QPointF at(1, 5);
  QMouseEvent down(QEvent::MouseButtonPress, at, divider->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(divider, &down);
  const QPointF to(11, 5);
  QMouseEvent move(QEvent::MouseMove, to, divider->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(divider, &move);
  EXPECT_DOUBLE_EQ(session_page->fileColumns().name, name_before + 10);
  EXPECT_EQ(files->columnWidth(0), static_cast<int>(name_before + 10) + 3);
  auto type = [&](const QString& letter) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, letter);
    QApplication::sendEvent(files, &press);
  };
  auto selected = [&] {
    QStringList out;
    for (QTreeWidgetItem* item : files->selectedItems()) out.push_back(item->data(0, Qt::UserRole).toString());
    return out;
  };
  type(QStringLiteral("P"));
  EXPECT_EQ(selected(), QStringList{QStringLiteral("photos")}) << "lower-cased, the first match";
  type(QStringLiteral("p"));
  EXPECT_EQ(selected(), QStringList{QStringLiteral("photos")}) << "the same letter again: the next match, round again";
}

TEST_F(SessionWindowTest, ATabMovedToANewWindowTakesOverTheCoreSessionWithTheSourceTabsCachedState) {
  open_main_window();
  ui_engine::WindowId source = 0;
  ASSERT_TRUE(open_session_window(source));
  desktop::pages::SessionPage* source_page = page();
  std::string sid;
  ASSERT_TRUE(core_session_added(sid));
  push({{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "ada"}, {"hostname", "lab-mac"}, {"platform", "Linux"},
        {"sas_enabled", "false"}, {"current_display", "1"},
        {"displays", json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}},
                                  {{"x", 1920}, {"y", 0}, {"width", 1280}, {"height", 1024}}}).dump()},
        {"features", "{}"}, {"platform_additions", ""}});
  push({{"name", "permission"}, {"keyboard", "false"}});
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return source_page->peerText().contains(QStringLiteral("lab-mac"));
  }));
  backdoor->parlane_test_clear_call_log();

  // The whole tab moves: a new window for the peer, naming the source window and the running core session.
  const json launch{{"type", 1}, {"id", "123456789"}, {"tab_window_id", source}, {"session_id", sid}};
  const ui_engine::WindowId target = host->create_window(launch.dump());
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return sub_launchers.size() == 2 && page() != nullptr && page() != source_page;
  })) << "the new window shows a session page of its own";
  desktop::pages::SessionPage* target_page = page();
  EXPECT_EQ(target_page->session().sessionId().text(), sid) << "the moved tab runs the same core session";
  {
    // Every window keeps a global session object of its own, never started (held here only while the window is).
    auto global = sub_launchers.back()->view().ui().registry().find<models::FFI>();
    ASSERT_NE(global, nullptr);
    EXPECT_TRUE(global->id().empty());
    EXPECT_NE(global->sessionId().text(), sid);
  }
  EXPECT_EQ(backdoor->calls_of("session_add_sync").size(), 0u);
  // Its first stream item asks the source window for the cached state; the source tab goes, the core session stays.
  push({{"name", "no_such_event"}});
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return target_page->session().ffiModel().pi.infoReceived;
  })) << "the cached peer information arrived";
  const models::FfiModel& model = target_page->session().ffiModel();
  EXPECT_EQ(model.pi.displays.size(), 2u);
  EXPECT_EQ(model.pi.currentDisplay, 1);
  EXPECT_FALSE(model.keyboard()) << "the cached permissions came along";
  EXPECT_TRUE(target_page->peerText().contains(QStringLiteral("lab-mac")));
  EXPECT_TRUE(spin_until([&] {
    settle(1);
    return !host->controller(source) || !host->controller(source)->is_visible();
  })) << "the source window closed with its only tab";
  EXPECT_EQ(backdoor->calls_of("session_close").size(), 0u) << "the handed-over session was not closed in the core";
  EXPECT_TRUE(session_state(sid).is_object());
  EXPECT_EQ(backdoor->calls_of("session_refresh").size(), 1u);

  // Closing the new window now ends the session in the core.
  host->controller(target)->close();
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return session_state(sid).is_null();
  }));
}

// A tab dragged onto another remote-desktop window of the product joins it only from the window that held it; the
// joined tab takes over the core session and the source tab goes without closing it.
TEST_F(SessionWindowTest, AMergedTabJoinsFromItsOwnWindowOnlyAndKeepsTheCoreSession) {
  open_main_window();
  ui_engine::WindowId source = 0;
  ASSERT_TRUE(open_session_window(source));
  desktop::pages::SessionPage* source_page = page();
  std::string sid;
  ASSERT_TRUE(core_session_added(sid));
  push({{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "ada"}, {"hostname", "lab"}, {"platform", "Linux"},
        {"sas_enabled", "false"}, {"current_display", "0"},
        {"displays", json::array({{{"x", 0}, {"y", 0}, {"width", 640}, {"height", 480}}}).dump()},
        {"features", "{}"}, {"platform_additions", ""}});
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return source_page->session().ffiModel().pi.infoReceived;
  }));
  const ui_engine::WindowId target = host->create_window(R"({"type":1,"id":"555666777","forceRelay":false})");
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return sub_launchers.size() == 2 && page() != nullptr && page() != source_page;
  }));
  Launcher* target_launcher = sub_launchers.back();
  auto target_tabs = target_launcher->view().ui().registry().find<desktop::widgets::DesktopTabController>();
  ASSERT_NE(target_tabs, nullptr);
  auto count = models::RemoteCountState::find(target_launcher->view().ui().registry());
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->get(), 1);
  auto merge = [&](ui_engine::WindowId from, const json& request) {
    std::optional<runtime::Reply> answer;
    host->invoke(from, target, runtime::MethodCall{"velmora_merge_remote_tab", runtime::Value(request.dump())},
                 [&](runtime::Reply reply) { answer = std::move(reply); });
    EXPECT_TRUE(spin_until([&] {
      settle(1);
      return answer.has_value();
    }));
    const runtime::Value* value = answer && answer->is_success() ? &answer->value() : nullptr;
    return value != nullptr && value->as_bool() && *value->as_bool();
  };
  struct Refused {
    const char* name;
    ui_engine::WindowId from;
    json request;
  };
  const std::vector<Refused> refused = {
      {"from the main window", ui_engine::kMainWindowId,
       {{"id", "123456789"}, {"session_id", sid}, {"tab_window_id", ui_engine::kMainWindowId}}},
      {"window id not the sender's", source, {{"id", "123456789"}, {"session_id", sid}, {"tab_window_id", source + 100}}},
      {"peer already a tab", source, {{"id", "555666777"}, {"session_id", sid}, {"tab_window_id", source}}},
      {"session id no UUID", source, {{"id", "123456789"}, {"session_id", "nope"}, {"tab_window_id", source}}},
  };
  for (const Refused& r : refused) {
    EXPECT_FALSE(merge(r.from, r.request)) << r.name;
    EXPECT_EQ(target_tabs->length(), 1) << r.name;
  }
  backdoor->parlane_test_clear_call_log();
  EXPECT_TRUE(merge(source, {{"id", "123456789"}, {"session_id", sid}, {"tab_window_id", source}}));
  ASSERT_EQ(target_tabs->length(), 2);
  EXPECT_EQ(target_tabs->state().tabs[1].key, "123456789");
  // The joined tab's first stream item asks the source window for the session; the source closes with its only tab.
  ASSERT_TRUE(backdoor->parlane_test_push_session_event(sid.c_str(), R"({"name":"no_such_event"})"));
  EXPECT_TRUE(spin_until([&] {
    settle(1);
    return !host->controller(source) || !host->controller(source)->is_visible();
  })) << "the source window closed";
  EXPECT_EQ(backdoor->calls_of("session_close").size(), 0u) << "the merged session still runs in the core";
  EXPECT_TRUE(session_state(sid).is_object());
  // A call that changes the tabs brings the count up to date.
  std::optional<runtime::Reply> rebuilt;
  host->invoke(ui_engine::kMainWindowId, target, runtime::MethodCall{"set_fullscreen", runtime::Value(std::string("false"))},
               [&](runtime::Reply reply) { rebuilt = std::move(reply); });
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return rebuilt.has_value();
  }));
  EXPECT_EQ(count->get(), 2);
}

// A product session window registers its tab strip on the app's tab channel; a tab dragged onto another
// registered window's strip (the app answers that window's id) is handed to it, and the source window goes with its
// only tab while the session keeps running in the core. A drop on the window itself leaves the tab where it is.
TEST_F(SessionWindowTest, ADraggedTabIsHandedToTheWindowItWasDroppedOn) {
  open_main_window();
  // Each call with the window that made it, by the order the windows were made (0: the source, 1: the target).
  std::vector<std::pair<int, runtime::MethodCall>> tab_calls;
  std::optional<ui_engine::WindowId> dropped_on;
  int made = 0;
  host->set_sub_window_created([&](ui_engine::EngineView& sub) {
    const int window = made++;
    sub.messenger().set_handler(runtime::MessengerEnd::kHost, "velmora_remote_tabs",
                                [&, window](const runtime::MethodCall& call, runtime::ReplySink reply) {
                                  tab_calls.emplace_back(window, call);
                                  if (call.method == "start" && dropped_on) {
                                    reply.success(runtime::Value(static_cast<std::int64_t>(*dropped_on)));
                                  } else {
                                    reply.success();
                                  }
                                });
  });
  ui_engine::WindowId source = 0;
  ASSERT_TRUE(open_session_window(source));
  desktop::pages::SessionPage* source_page = page();
  std::string sid;
  ASSERT_TRUE(core_session_added(sid));
  const ui_engine::WindowId target = host->create_window(R"({"type":1,"id":"555666777","forceRelay":false})");
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return sub_launchers.size() == 2 && page() != nullptr && page() != source_page;
  }));
  auto registered = [&](int made_as, ui_engine::WindowId window) {
    return std::any_of(tab_calls.begin(), tab_calls.end(), [&](const auto& c) {
      const runtime::Value* id = c.second.arguments.find("windowId");
      return c.first == made_as && c.second.method == "register" && id != nullptr && id->as_int() != nullptr &&
             *id->as_int() == static_cast<std::int64_t>(window);
    });
  };
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return registered(0, source) && registered(1, target);
  })) << "each window registers itself with its own id";
  auto source_tabs = sub_launchers.front()->view().ui().registry().find<desktop::widgets::DesktopTabController>();
  auto target_tabs = sub_launchers.back()->view().ui().registry().find<desktop::widgets::DesktopTabController>();
  ASSERT_TRUE(source_tabs && target_tabs && source_tabs->onTabDragStart);

  // Dropped on the window itself (or nowhere): the tab stays.
  dropped_on = source;
  source_tabs->onTabDragStart("123456789", "lab");
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return std::count_if(tab_calls.begin(), tab_calls.end(), [](const auto& c) { return c.second.method == "start"; }) == 1;
  }));
  settle(20);
  EXPECT_EQ(source_tabs->length(), 1);
  EXPECT_EQ(target_tabs->length(), 1);

  dropped_on = target;
  source_tabs->onTabDragStart("123456789", "lab");
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return target_tabs->length() == 2;
  })) << "the target window took the tab";
  EXPECT_EQ(target_tabs->state().tabs[1].key, "123456789");
  const auto start = std::find_if(tab_calls.rbegin(), tab_calls.rend(), [](const auto& c) { return c.second.method == "start"; });
  ASSERT_NE(start, tab_calls.rend());
  EXPECT_EQ(start->first, 0) << "the source window started the drag";
  const runtime::Value* label = start->second.arguments.find("label");
  ASSERT_TRUE(label != nullptr && label->as_string() != nullptr);
  EXPECT_EQ(*label->as_string(), "lab");
  ASSERT_TRUE(backdoor->parlane_test_push_session_event(sid.c_str(), R"({"name":"no_such_event"})"));
  EXPECT_TRUE(spin_until([&] {
    settle(1);
    return !host->controller(source) || !host->controller(source)->is_visible();
  })) << "the source window closed with its only tab";
  EXPECT_EQ(backdoor->calls_of("session_close").size(), 0u) << "the handed-over session still runs in the core";
}

// The peer names itself: a user, host and platform that look like markup show as they are wherever the window shows
// them (the session line, the tab and its tooltip). Taken for markup, an image tag made Qt load any file it names
// (a host named <img src="/dev/zero"> read memory full and ended the app) and sized the line as it asked.
TEST_F(SessionWindowTest, NamesThePeerGivesItselfShowAsText) {
  open_main_window();
  ui_engine::WindowId id = 0;
  ASSERT_TRUE(open_session_window(id)) << "the remote-desktop window shows its session page";
  desktop::pages::SessionPage* session_page = page();
  const std::string host_name = "<img src=x width=3000 height=3000>lab";
  push({{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "<b>ada</b>"}, {"hostname", host_name},
        {"platform", "<i>Linux</i>"}, {"sas_enabled", "false"}, {"current_display", "0"},
        {"displays", json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}}).dump()},
        {"features", "{}"}, {"platform_additions", ""}});
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return session_page->peerText().contains(QStringLiteral("lab"));
  }));
  int shown = 0;
  for (QLabel* label : sub_launchers.back()->root()->window()->findChildren<QLabel*>()) {
    const QString text = label->text();
    if (!text.contains(QStringLiteral("width=3000")) && !label->toolTip().contains(QStringLiteral("width=3000"))) continue;
    SCOPED_TRACE(label->objectName().toStdString() + ": " + text.toStdString());
    ++shown;
    EXPECT_EQ(velmora::testing_qt::drawn_text(text, label->textFormat()), text);
    EXPECT_LT(label->sizeHint().height(), 100);
    if (!label->toolTip().isEmpty()) {
      EXPECT_TRUE(velmora::testing_qt::drawn_text(label->toolTip(), Qt::AutoText).contains(QString::fromStdString(host_name)));
    }
  }
  EXPECT_GE(shown, 1);
  EXPECT_TRUE(session_page->peerText().contains(QStringLiteral("<b>ada</b>@") + QString::fromStdString(host_name) +
                                                QStringLiteral(" (<i>Linux</i>)")))
      << session_page->peerText().toStdString();
}

// A port-forward window: each tab runs a port-forward session; a forward added in the page carries curl's request
// to a Python http.server through the core and is stored in the peer's file (read back by Python's tomllib); after
// its removal the local port refuses; a local port that a Python socket holds fails the add with the core's error
// shown and the row kept. The port fields take only 0-65535 as typed; a second call for a peer with a tab changes
// nothing; an RDP tab shows its bar and button at once.
TEST_F(SessionWindowTest, APortForwardWindowAddsCarriesAndRemovesForwards) {
  namespace vt = velmora::testing;
  open_main_window();
  const ui_engine::WindowId id = host->create_window(
      R"({"type":4,"id":"123456789","isRDP":false,"password":"secret-pw","forceRelay":false})");
  desktop::pages::PortForwardPage* forward = nullptr;
  auto find_page = [&](const std::string& peer) -> desktop::pages::PortForwardPage* {
    if (sub_launchers.empty() || sub_launchers.back()->root() == nullptr) return nullptr;
    for (QWidget* widget : sub_launchers.back()->root()->findChildren<QWidget*>()) {
      auto* p = dynamic_cast<desktop::pages::PortForwardPage*>(widget);
      if (p != nullptr && p->session().id() == peer) return p;
    }
    return nullptr;
  };
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    forward = find_page("123456789");
    return forward != nullptr && host->controller(id) && host->controller(id)->is_visible();
  })) << "the port-forward window shows its page";
  EXPECT_FALSE(forward->isRdp());
  EXPECT_FALSE(forward->listeningBar()->isVisibleTo(forward)) << "no forward yet: no listening bar";
  EXPECT_EQ(backdoor->calls_of("session_add_sync").size(), 1u);
  for (const std::string& line : logs) EXPECT_EQ(line.find("secret-pw"), std::string::npos) << line;

  // The port fields as typed.
  struct Typed {
    const char* keys;
    const char* shown;
  };
  const Typed typed[] = {{"0", "0"}, {"00", "0"}, {"123456", "12345"}, {"70000", "7000"}, {"-1", "1"},
                         {"65535", "65535"}, {"65536", "6553"}, {"8a0", "80"}};
  for (const Typed& t : typed) {
    forward->localPortField()->clear();
    QTest::keyClicks(forward->localPortField(), QString::fromLatin1(t.keys));
    EXPECT_EQ(forward->localPortField()->text().toStdString(), t.shown) << t.keys;
  }

  // Python's http.server on a port the kernel chose, serving one file.
  vt::TempDir served;
  std::ofstream(served.path() / "hello.txt") << "through the tunnel";
  const std::filesystem::path port_file = served.path() / "port";
  vt::BackgroundProcess http(
      {vt::debian_python(), "-c",
       "import http.server,functools,sys\n"
       "h=functools.partial(http.server.SimpleHTTPRequestHandler,directory=sys.argv[1])\n"
       "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),h)\n"
       "open(sys.argv[2]+'.tmp','w').write(str(s.server_address[1]))\n"
       "import os; os.rename(sys.argv[2]+'.tmp',sys.argv[2])\n"
       "s.serve_forever()\n",
       served.path().string(), port_file.string()});
  ASSERT_TRUE(spin_until([&] { return std::filesystem::exists(port_file); })) << "http.server did not start";
  std::string http_port;
  std::ifstream(port_file) >> http_port;
  const std::int32_t local = vt::free_loopback_port();

  auto add = [&](const std::string& local_port, const std::string& host_text, const std::string& remote_port) {
    forward->localPortField()->setText(QString::fromStdString(local_port));
    forward->remoteHostField()->setText(QString::fromStdString(host_text));
    forward->remotePortField()->setText(QString::fromStdString(remote_port));
    forward->addButton()->click();
    return spin_until([&] {
      settle(1);
      return forward->pending() == 0;
    });
  };
  auto curl = [&] {
    vt::ProcessOptions bounded;
    bounded.timeout = std::chrono::milliseconds(20000);
    return vt::run_process({"curl", "-sS", "--max-time", "10", "http://127.0.0.1:" + std::to_string(local) + "/hello.txt"},
                           bounded);
  };
  ASSERT_TRUE(add(std::to_string(local), "", http_port));
  ASSERT_EQ(forward->shownRules().size(), 1u);
  EXPECT_EQ(forward->shownRules()[0].remoteHost, "localhost");
  EXPECT_TRUE(forward->listeningBar()->isVisibleTo(forward));
  EXPECT_TRUE(forward->localPortField()->text().isEmpty()) << "a taken add clears the row";
  ASSERT_NE(forward->removeButton(local), nullptr);
  {
    // curl runs while the UI thread waits for it: the core's own threads carry the bytes.
    const vt::ProcessResult fetched = curl();
    EXPECT_EQ(fetched.exit_code, 0) << fetched.err;
    EXPECT_EQ(fetched.out, "through the tunnel");
  }
  {
    // The stored rule as Python's tomllib reads the peer's file.
    const vt::OracleResult stored = vt::run_python(
        "import tomllib,sys,pathlib\n"
        "[f]=[p for p in pathlib.Path(sys.argv[1]).rglob('123456789.toml')]\n"
        "for r in tomllib.load(open(f,'rb')).get('port_forwards',[]): print(r['local_port'],r['remote_host'],r['remote_port'])\n",
        {home.path().string()});
    EXPECT_EQ(stored.exit_code, 0) << stored.err;
    EXPECT_EQ(stored.out, std::to_string(local) + " localhost " + http_port + "\n");
  }

  // Removed: the local port refuses (curl's "couldn't connect", 7) and the list is empty again.
  forward->removeButton(local)->click();
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return forward->pending() == 0 && forward->shownRules().empty();
  }));
  EXPECT_FALSE(forward->listeningBar()->isVisibleTo(forward));
  EXPECT_EQ(curl().exit_code, 7);

  {
    // A local port that a Python socket holds: the core's error shows and the row keeps its text.
    const std::filesystem::path held_file = served.path() / "held";
    vt::BackgroundProcess holder({vt::debian_python(), "-c",
                                  "import socket,sys,os,time\n"
                                  "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen()\n"
                                  "open(sys.argv[1]+'.tmp','w').write(str(s.getsockname()[1]))\n"
                                  "os.rename(sys.argv[1]+'.tmp',sys.argv[1])\n"
                                  "time.sleep(120)\n",
                                  held_file.string()});
    ASSERT_TRUE(spin_until([&] { return std::filesystem::exists(held_file); }));
    std::string held;
    std::ifstream(held_file) >> held;
    ASSERT_TRUE(add(held, "127.0.0.1", http_port));
    EXPECT_TRUE(forward->shownRules().empty());
    EXPECT_TRUE(forward->errorLine()->isVisibleTo(forward));
    EXPECT_FALSE(forward->errorLine()->text().isEmpty());
    EXPECT_EQ(forward->localPortField()->text().toStdString(), held);
    EXPECT_EQ(forward->remoteHostField()->text().toStdString(), "127.0.0.1");
  }

  // The same peer again (even as RDP) keeps its tab as it is; another peer's RDP tab shows its row at once.
  host->invoke(ui_engine::kMainWindowId, id,
               runtime::MethodCall{"new_port_forward", runtime::Value(std::string(R"({"id":"123456789","isRDP":true})"))},
               [](runtime::Reply) {});
  settle();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(),
                          [](const std::string& l) { return l == "port forward 123456789 exists"; }));
  EXPECT_FALSE(find_page("123456789")->isRdp());
  host->invoke(ui_engine::kMainWindowId, id,
               runtime::MethodCall{"new_port_forward", runtime::Value(std::string(R"({"id":"987654321","isRDP":true})"))},
               [](runtime::Reply) {});
  desktop::pages::PortForwardPage* rdp = nullptr;
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    rdp = find_page("987654321");
    return rdp != nullptr;
  }));
  EXPECT_TRUE(rdp->isRdp());
  EXPECT_TRUE(rdp->listeningBar()->isVisibleTo(rdp));
  ASSERT_NE(rdp->newRdpButton(), nullptr);
  rdp->newRdpButton()->click();
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return backdoor->calls_of("session_new_rdp").size() == 1u;
  }));
  EXPECT_EQ(backdoor->calls_of("main_get_peer_sync").size() > 0, true);

  // The window's close button closes both sessions without asking.
  std::vector<std::string> sids{find_page("123456789")->session().sessionId().text(), rdp->session().sessionId().text()};
  host->controller(id)->close();
  ASSERT_TRUE(spin_until([&] {
    settle(1);
    return session_state(sids[0]).is_null() && session_state(sids[1]).is_null();
  })) << "both core sessions closed with the window";
}

}  // namespace
}  // namespace velmora::ui::main
