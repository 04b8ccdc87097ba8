// A window's place under a real window manager (Debian's openbox) on a virtual X server: the frame, title bar
// included, lands where the window was placed, however the window came to be created and shown; the window stays
// on the screen while it is shown, and it reports the frame's place as X has it. xwininfo is the witness.

#include <gtest/gtest.h>
#include <signal.h>

#include <QGuiApplication>
#include <QLabel>
#include <QWindow>
#include <functional>
#include <regex>
#include <string>

#include "velmora/platform/ui_engine/managed_window.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/testing_qt/window_manager.hpp"
#include "x_server.hpp"

namespace velmora::host {

namespace ui_engine = velmora::platform::ui_engine;

namespace {

using namespace std::chrono_literals;

struct XFrame {
  bool reparented = false;
  bool viewable = false;
  QPoint top_left;
};

// The frame's corner as xwininfo reads it: the content's absolute corner less its place inside its parent.
XFrame x_frame(const QWidget& window) {
  const std::string id = std::to_string(window.winId());
  const testing::ProcessResult info = testing::run_process({"xwininfo", "-id", id});
  const testing::ProcessResult tree = testing::run_process({"xwininfo", "-id", id, "-tree"});
  auto number = [&](const std::string& label) {
    std::smatch m;
    return std::regex_search(info.out, m, std::regex(label + R"(:\s+(-?\d+))")) ? std::stoi(m[1].str()) : -100000;
  };
  XFrame frame;
  frame.top_left = QPoint(number("Absolute upper-left X") - number("Relative upper-left X"),
                          number("Absolute upper-left Y") - number("Relative upper-left Y"));
  // Framed once its parent is no longer the root window.
  std::smatch parent;
  frame.reparented = std::regex_search(tree.out, parent, std::regex(R"(Parent window id: [^\n]*)")) &&
                     parent.str().find("(the root window)") == std::string::npos;
  frame.viewable = info.out.find("Map State: IsViewable") != std::string::npos;
  return frame;
}

struct X11WindowPlacement : test_x11::WithXServer, testing_qt::WithQtApp, ::testing::Test {
  void SetUp() override {
    testing_qt::StartedWindowManager wm = testing_qt::start_openbox(logs.path() / "openbox.log");
    ASSERT_TRUE(wm.process) << wm.failure;
    window_manager = std::move(wm.process);
  }

  testing::TempDir logs{"velmora-openbox"};
  std::unique_ptr<testing::BackgroundProcess> window_manager;
};

TEST_F(X11WindowPlacement, TheFrameLandsWherePlacedHoweverTheWindowWasCreated) {
  struct Case {
    const char* name;
    QPoint target;
    std::function<void(ui_engine::ManagedWindow&, QPoint)> place_and_show;
  };
  const Case cases[] = {
      // Never created before: Qt takes the place as the frame's from the start.
      {"placed before it exists", {300, 200}, [](ui_engine::ManagedWindow& w, QPoint at) {
         w.place(at);
         w.show();
       }},
      // Created (as a start that shows and hides a window at once does) before the decorations are known: Qt asks
      // for the content's corner there and the window manager frames it without moving the content, so Qt never
      // hears of the decorations.
      {"created before it is placed", {300, 200}, [](ui_engine::ManagedWindow& w, QPoint at) {
         (void)w.winId();
         w.place(at);
         w.show();
       }},
      // Shown and hidden at once (the app's start shows its main window and hides it while it reads the saved
      // place), then placed and shown again.
      {"shown and hidden before it is placed", {300, 200}, [](ui_engine::ManagedWindow& w, QPoint at) {
         w.show();
         QCoreApplication::processEvents();
         w.hide();
         w.place(at);
         w.show();
       }},
      // The same with a window manager too busy to frame the window before it is placed and shown again (the
      // window manager is held still meanwhile).
      {"shown and hidden while the window manager is busy", {300, 200}, [this](ui_engine::ManagedWindow& w, QPoint at) {
         ::kill(window_manager->pid(), SIGSTOP);
         w.show();
         QCoreApplication::processEvents();
         // The app reads its frame meanwhile (to save or centre it): Qt finds no decorations yet.
         (void)w.frameGeometry();
         (void)w.windowHandle()->frameMargins();
         w.hide();
         w.place(at);
         w.show();
         QCoreApplication::processEvents();
         ::kill(window_manager->pid(), SIGCONT);
       }},
      {"created, shown and hidden while the window manager is busy", {300, 200},
       [this](ui_engine::ManagedWindow& w, QPoint at) {
         (void)w.winId();
         w.move(0, 0);
         ::kill(window_manager->pid(), SIGSTOP);
         w.show();
         QCoreApplication::processEvents();
         (void)w.frameGeometry();
         w.hide();
         w.place(at);
         w.show();
         QCoreApplication::processEvents();
         ::kill(window_manager->pid(), SIGCONT);
       }},
      {"created while the window manager is busy", {300, 200}, [this](ui_engine::ManagedWindow& w, QPoint at) {
         ::kill(window_manager->pid(), SIGSTOP);
         (void)w.winId();
         w.place(at);
         w.show();
         QCoreApplication::processEvents();
         ::kill(window_manager->pid(), SIGCONT);
       }},
      // Taken off the screen by another client while shown, as the window manager does when it carries out a hide
      // only after the show that followed it (the show's map then found the window mapped and asked for nothing):
      // the manager withdraws the window and it is shown again.
      {"unmapped by another client while shown", {360, 240}, [](ui_engine::ManagedWindow& w, QPoint at) {
         w.place(at);
         w.show();
         testing_qt::spin_until(
             [&] {
               const XFrame now = x_frame(w);
               return now.reparented && now.viewable;
             },
             10s);
         test_x11::xdotool({"windowunmap", std::to_string(w.winId())});
       }},
      // Shown and framed first, then placed.
      {"placed while shown", {420, 260}, [](ui_engine::ManagedWindow& w, QPoint at) {
         w.move(40, 40);
         w.show();
         testing_qt::spin_until([&] { return x_frame(w).reparented; }, 10s);
         w.place(at);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui_engine::ManagedWindow window;
    window.setWindowTitle(QStringLiteral("placement"));
    window.setCentralWidget(new QLabel(QStringLiteral("placed")));
    window.resize(500, 300);
    c.place_and_show(window, c.target);
    const bool framed = testing_qt::spin_until(
        [&] {
          const XFrame now = x_frame(window);
          return now.reparented && now.viewable;
        },
        10s);
    ASSERT_TRUE(framed) << "openbox never framed and showed the window: "
                        << testing::run_process({"xwininfo", "-id", std::to_string(window.winId())}).out
                        << testing::run_process({"xprop", "-id", std::to_string(window.winId()), "WM_STATE", "_NET_WM_STATE"}).out
                        << testing::read_file(logs.path() / "openbox.log");
    // The frame is checked for a while: a correction that comes late (or a wrong one) shows up in this time.
    testing_qt::spin_until([&] { return x_frame(window).top_left == c.target; }, 5s);
    testing_qt::spin_until([] { return false; }, 300ms);
    const XFrame seen = x_frame(window);
    EXPECT_TRUE(seen.reparented && seen.viewable) << "the window left the screen again";
    EXPECT_EQ(seen.top_left, c.target) << "frame at " << seen.top_left.x() << "," << seen.top_left.y();
    EXPECT_EQ(window.frame().topLeft(), c.target)
        << "the window reports " << window.frame().x() << "," << window.frame().y();
    // The content sits inside the decorations: a frame with a title bar.
    EXPECT_GT(window.geometry().top(), seen.top_left.y());
  }
}

}  // namespace
}  // namespace velmora::host
