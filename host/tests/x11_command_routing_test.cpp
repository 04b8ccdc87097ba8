// Command-key routing on a real X server: xdotool types Super shortcuts, Qt's shortcut map and menus stand in the
// way, and the key state of the voice keys comes from the server.

#include <gtest/gtest.h>

#include <QAction>
#include <QKeyEvent>

#include "velmora/host/app/velmora_remote_command_routing.hpp"
#include "velmora/host/platform/x11_key_state.hpp"
#include "velmora/platform/ui_engine/engine_view.hpp"
#include "velmora/platform/ui_engine/managed_window.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "x_server.hpp"

namespace velmora::host {

namespace ui_engine = velmora::platform::ui_engine;

namespace {

using test_x11::xdotool;

struct KeyRecorder final : QWidget {
  KeyRecorder() { setFocusPolicy(Qt::StrongFocus); }
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() != Qt::Key_Super_L && event->key() != Qt::Key_Super_R && event->key() != Qt::Key_Meta &&
        event->key() != Qt::Key_Alt) {
      presses.push_back(event->key());
    }
  }
  void keyReleaseEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_C || event->key() == Qt::Key_Space) releases.push_back(event->key());
  }
  std::vector<int> presses;
  std::vector<int> releases;
};

struct X11CommandRouting : test_x11::WithXServer, testing_qt::WithQtApp, ::testing::Test {
  X11CommandRouting() {
    view = new ui_engine::EngineView({}, {});
    root = new KeyRecorder;
    view->set_root_widget(root);
    window.setCentralWidget(view);
    for (QKeySequence shortcut : {QKeySequence(Qt::META | Qt::Key_C), QKeySequence(Qt::META | Qt::Key_Space),
                                  QKeySequence(Qt::META | Qt::ALT | Qt::Key_Space)}) {
      auto* action = new QAction(&window);
      action->setShortcut(shortcut);
      window.addAction(action);
      QObject::connect(action, &QAction::triggered, [this] { ++menu_triggers; });
    }
    window.setGeometry(50, 50, 400, 300);
    window.show();
    window.activateWindow();
    root->setFocus();
    EXPECT_TRUE(testing_qt::spin_until([&] {
      return QApplication::activeWindow() == &window && QApplication::focusWidget() == root &&
             QGuiApplication::applicationState() == Qt::ApplicationActive;
    }));
  }

  // Types with xdotool and lets Qt take in the events.
  void type(const std::vector<std::string>& arguments) {
    xdotool(arguments);
    testing_qt::spin_turns(10);
    testing_qt::spin_until([] { return false; }, std::chrono::milliseconds(150));
  }

  std::unique_ptr<X11Display> display = X11Display::open();
  X11KeyState keys{display.get()};
  VelmoraRemoteCommandRouting routing{keys};
  ui_engine::ManagedWindow window;
  ui_engine::EngineView* view;
  KeyRecorder* root;
  int menu_triggers = 0;
};

TEST_F(X11CommandRouting, SuperShortcutsOfARoutedWindowReachTheEngineAndNotTheMenus) {
  type({"key", "super+c"});
  EXPECT_EQ(menu_triggers, 1);
  EXPECT_TRUE(root->presses.empty());
  root->releases.clear();

  routing.set(&window, "session-1", true, false, "");
  type({"key", "super+c"});
  EXPECT_EQ(menu_triggers, 1);
  EXPECT_EQ(root->presses, (std::vector<int>{Qt::Key_C}));
  // The release comes after Super went up, without the modifier: it follows its press all the same.
  EXPECT_EQ(root->releases, (std::vector<int>{Qt::Key_C}));
}

TEST_F(X11CommandRouting, HeldVoiceKeysFromTheServersKeyStateKeepTheirShortcutLocal) {
  // The default voice key, the right Command (Super) key: held, the shortcut stays with the menus.
  routing.set(&window, "session-1", true, true, "");
  type({"keydown", "Super_R"});
  type({"key", "c"});
  type({"keyup", "Super_R"});
  EXPECT_EQ(menu_triggers, 1);
  EXPECT_TRUE(root->presses.empty());
  // The left one is no voice key: routed.
  type({"key", "super+c"});
  EXPECT_EQ(menu_triggers, 1);
  EXPECT_EQ(root->presses, (std::vector<int>{Qt::Key_C}));

  // Space with Option: Super-Space while Option (Alt) is held stays local, plain Super-Space goes to the engine.
  routing.set(&window, "session-1", true, true, R"({"keycode": 49, "modifiers": [58]})");
  type({"keydown", "alt"});
  type({"key", "super+space"});
  type({"keyup", "alt"});
  EXPECT_EQ(menu_triggers, 2);
  type({"key", "super+space"});
  EXPECT_EQ(menu_triggers, 2);
  EXPECT_EQ(root->presses, (std::vector<int>{Qt::Key_C, Qt::Key_Space}));
}

}  // namespace
}  // namespace velmora::host
