// Command-key routing: the voice shortcut's keys, the route table, and the key filter on real Qt key delivery
// (QTest sends through the application with the shortcut map in front, as the window system does).

#include <gtest/gtest.h>

#include <QAction>
#include <QKeyEvent>
#include <QTest>

#include "velmora/host/app/velmora_remote_command_routing.hpp"
#include "velmora/host/app/voice_shortcut.hpp"
#include "fakes.hpp"
#include "velmora/host/platform/mac_virtual_keys.hpp"
#include "velmora/platform/ui_engine/engine_view.hpp"
#include "velmora/platform/ui_engine/managed_window.hpp"
#include "velmora/testing_qt/qt_app.hpp"

namespace velmora::host {

namespace ui_engine = velmora::platform::ui_engine;

namespace {

TEST(VoiceShortcut, KeysOfUsableShortcutsAndTheDefaultForAllOthers) {
  const std::vector<std::uint16_t> fallback = {54};
  struct Case {
    const char* what;
    bool enabled;
    std::string raw;
    std::vector<std::uint16_t> keys;
  } cases[] = {
      {"priority off", false, R"({"keycode": 49})", {}},
      {"usable", true, R"({"keycode": 49, "modifiers": [58]})", {49, 58}},
      {"duplicates kept", true, R"({"keycode": 1, "modifiers": [56, 56]})", {1, 56, 56}},
      {"all defaults", true, R"({"keycode": 126})", {126}},
      {"four modifiers", true, R"({"keycode": 0, "modifiers": [54, 55, 56, 63], "label": "x"})", {0, 54, 55, 56, 63}},
      {"100-byte label", true, R"({"keycode": 0, "label": ")" + std::string(100, 'l') + R"("})", {0}},
      {"empty", true, "", fallback},
      {"malformed", true, "{", fallback},
      {"not an object", true, "[49]", fallback},
      {"no keycode", true, R"({"modifiers": [58]})", fallback},
      {"keycode text", true, R"({"keycode": "49"})", fallback},
      {"keycode negative", true, R"({"keycode": -1})", fallback},
      {"keycode over 16 bits", true, R"({"keycode": 65536})", fallback},
      {"keycode 127", true, R"({"keycode": 127})", fallback},
      {"other platform", true, R"({"platform": "windows", "keycode": 49})", fallback},
      {"platform not text", true, R"({"platform": 1, "keycode": 49})", fallback},
      {"five modifiers", true, R"({"keycode": 0, "modifiers": [54, 55, 56, 58, 59]})", fallback},
      {"101-byte label", true, R"({"keycode": 0, "label": ")" + std::string(101, 'l') + R"("})", fallback},
      {"multi-byte label over 100 bytes", true, R"({"keycode": 0, "label": ")" + std::string(34, 'x') + "语言语言语言语言语言语言语言语言语言语言语言语言" + R"("})", fallback},
      {"Caps Lock modifier", true, R"({"keycode": 49, "modifiers": [57]})", fallback},
      {"modifier equal to the key", true, R"({"keycode": 58, "modifiers": [58]})", fallback},
      {"modifiers not a list", true, R"({"keycode": 49, "modifiers": 58})", fallback},
  };
  for (const Case& c : cases) EXPECT_EQ(voice_keys(c.enabled, c.raw), c.keys) << c.what;
}

TEST(MacVirtualKeys, PlacesMatchTheXKeyCodes) {
  // Key places on a pc105 keyboard under X (evdev codes + 8).
  struct Case {
    std::uint16_t mac;
    std::uint32_t x;
  } cases[] = {{0, 38}, {8, 54}, {49, 65}, {54, 134}, {55, 133}, {56, 50}, {58, 64}, {59, 37}, {36, 36}, {126, 111}};
  for (const Case& c : cases) {
    EXPECT_EQ(x_keycode_for_mac_key(c.mac), c.x) << c.mac;
    EXPECT_EQ(mac_key_for_x_keycode(c.x), c.mac) << c.x;
  }
  EXPECT_FALSE(x_keycode_for_mac_key(63));  // Function has no X key
  EXPECT_FALSE(x_keycode_for_mac_key(127));
}

// A session window: a managed window whose content is an engine view with a focusable root widget that records
// the keys it gets, and a menu action on Command-C.
struct SessionWindow {
  SessionWindow() {
    view = new ui_engine::EngineView({}, {});
    root = new KeyRecorder;
    view->set_root_widget(root);
    window.setCentralWidget(view);
    action = new QAction(&window);
    action->setShortcut(QKeySequence(Qt::META | Qt::Key_C));
    window.addAction(action);
    QObject::connect(action, &QAction::triggered, [this] { ++menu_triggers; });
    window.resize(300, 200);
  }
  void activate() {
    window.show();
    window.activateWindow();
    root->setFocus();
    ASSERT_TRUE(testing_qt::spin_until([this] {
      return QApplication::activeWindow() == &window && QApplication::focusWidget() == root &&
             QGuiApplication::applicationState() == Qt::ApplicationActive;
    })) << "active " << (QApplication::activeWindow() == &window) << " focus " << (QApplication::focusWidget() == root)
        << " state " << QGuiApplication::applicationState();
  }

  struct KeyRecorder final : QWidget {
    KeyRecorder() { setFocusPolicy(Qt::StrongFocus); }
    // Modifier keys of their own are left out: only the keys the tests send are of interest.
    void keyPressEvent(QKeyEvent* event) override {
      if (event->key() != Qt::Key_Meta) presses.push_back(event->key());
    }
    void keyReleaseEvent(QKeyEvent* event) override {
      if (event->key() != Qt::Key_Meta) releases.push_back(event->key());
    }
    std::vector<int> presses;
    std::vector<int> releases;
  };

  ui_engine::ManagedWindow window;
  ui_engine::EngineView* view;
  KeyRecorder* root;
  QAction* action;
  int menu_triggers = 0;
};

struct CommandRoutingTest : testing_qt::WithQtApp, ::testing::Test {
  fakes::FakeKeyState keys;
  VelmoraRemoteCommandRouting routing{keys};
};

TEST_F(CommandRoutingTest, RoutesAreKeptPerWindowAndOwner) {
  SessionWindow a;
  SessionWindow b;
  EXPECT_FALSE(routing.monitor_installed());
  routing.set(&a.window, "session-1", true, false, "");
  EXPECT_TRUE(routing.monitor_installed());
  ASSERT_NE(routing.route(&a.window), nullptr);
  EXPECT_TRUE(routing.route(&a.window)->voice.empty());
  EXPECT_EQ(routing.route(&b.window), nullptr);
  // Disabling with another owner leaves the route; enabling from any owner replaces it.
  routing.set(&a.window, "session-2", false, false, "");
  ASSERT_NE(routing.route(&a.window), nullptr);
  routing.set(&a.window, "session-2", true, true, "");
  EXPECT_EQ(routing.route(&a.window)->owner, "session-2");
  EXPECT_EQ(routing.route(&a.window)->voice, (std::vector<std::uint16_t>{54}));
  routing.set(&a.window, "session-2", false, false, "");
  EXPECT_EQ(routing.route(&a.window), nullptr);
  // A route ends with its window.
  auto* gone = new SessionWindow;
  routing.set(&gone->window, "session-3", true, false, "");
  const QWidget* key = &gone->window;
  delete gone;
  EXPECT_EQ(routing.route(key), nullptr);
}

TEST_F(CommandRoutingTest, CommandKeysOfARoutedKeyWindowGoToTheEngineInsteadOfTheMenus) {
  SessionWindow session;
  session.activate();
  // Without a route the menu takes Command-C (only its release reaches the engine).
  QTest::keyClick(session.root, Qt::Key_C, Qt::MetaModifier);
  EXPECT_EQ(session.menu_triggers, 1);
  EXPECT_TRUE(session.root->presses.empty());
  session.root->releases.clear();

  routing.set(&session.window, "session-1", true, false, "");
  QTest::keyClick(session.root, Qt::Key_C, Qt::MetaModifier);
  EXPECT_EQ(session.menu_triggers, 1);
  EXPECT_EQ(session.root->presses, (std::vector<int>{Qt::Key_C}));
  EXPECT_EQ(session.root->releases, (std::vector<int>{Qt::Key_C}));
  // Keys without Command are never touched.
  QTest::keyClick(session.root, Qt::Key_D);
  EXPECT_EQ(session.root->presses, (std::vector<int>{Qt::Key_C, Qt::Key_D}));
  // A key that reaches the window outside the engine is handed to the engine.
  QKeyEvent at_window(QEvent::KeyPress, Qt::Key_E, Qt::MetaModifier);
  QCoreApplication::sendEvent(&session.window, &at_window);
  EXPECT_EQ(session.root->presses, (std::vector<int>{Qt::Key_C, Qt::Key_D, Qt::Key_E}));

  // Once the window is no longer the key window nothing is handed on.
  SessionWindow other;
  other.activate();
  QKeyEvent elsewhere(QEvent::KeyPress, Qt::Key_F, Qt::MetaModifier);
  QCoreApplication::sendEvent(&session.window, &elsewhere);
  EXPECT_EQ(session.root->presses, (std::vector<int>{Qt::Key_C, Qt::Key_D, Qt::Key_E}));
}

TEST_F(CommandRoutingTest, HeldVoiceKeysKeepCommandKeysLocal) {
  SessionWindow session;
  session.activate();
  // The default voice keys (right Command): held, Command-C stays local; released, it goes to the engine.
  routing.set(&session.window, "session-1", true, true, "{");
  keys.held[54] = true;
  QTest::keyClick(session.root, Qt::Key_C, Qt::MetaModifier);
  EXPECT_EQ(session.menu_triggers, 1);
  keys.held.clear();
  keys.held[55] = true;  // the left Command key
  QTest::keyClick(session.root, Qt::Key_C, Qt::MetaModifier);
  EXPECT_EQ(session.menu_triggers, 1);
  EXPECT_EQ(session.root->presses, (std::vector<int>{Qt::Key_C}));
}

TEST_F(CommandRoutingTest, TheEventsOwnKeyCountsAsAHeldVoiceKey) {
  SessionWindow session;
  session.activate();
  routing.set(&session.window, "session-1", true, true, R"({"keycode": 49, "modifiers": [58]})");
  // Sent to the window itself: a routed key reaches the engine's focused widget, a local one stays with the window.
  auto key_down = [&](std::uint16_t mac_key, Qt::Key key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::MetaModifier, *x_keycode_for_mac_key(mac_key), 0, 0);
    QCoreApplication::sendEvent(&session.window, &press);
  };
  keys.held[58] = true;              // Option held
  key_down(49, Qt::Key_Space);       // the voice key itself: all voice keys held, stays local
  EXPECT_TRUE(session.root->presses.empty());
  key_down(8, Qt::Key_C);            // another key: 49 is not held, so it goes to the engine
  EXPECT_EQ(session.root->presses, (std::vector<int>{Qt::Key_C}));
  keys.held[49] = true;              // both held: any Command key stays local
  key_down(8, Qt::Key_C);
  EXPECT_EQ(session.root->presses, (std::vector<int>{Qt::Key_C}));
}

TEST_F(CommandRoutingTest, AReleaseFollowsItsRoutedPressEvenWhenTheRouteIsGone) {
  SessionWindow session;
  session.activate();
  routing.set(&session.window, "session-1", true, false, "");
  QTest::keyPress(session.root, Qt::Key_C, Qt::MetaModifier);
  routing.set(&session.window, "session-1", false, false, "");
  // Command already released: the release carries no modifier any more.
  QTest::keyRelease(session.root, Qt::Key_C, Qt::NoModifier);
  EXPECT_EQ(session.root->presses, (std::vector<int>{Qt::Key_C}));
  EXPECT_EQ(session.root->releases, (std::vector<int>{Qt::Key_C}));
}

}  // namespace
}  // namespace velmora::host
