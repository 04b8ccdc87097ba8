// Relative-mouse mode and the cursor nudge on a real X server: xdotool moves the mouse (XTest), the host reads the
// XInput2 raw motion, holds the cursor in place while the mode is on, and frees it when the mode ends.

#include <gtest/gtest.h>

#include <QMainWindow>

#include "velmora/host/app/relative_mouse_state.hpp"
#include "velmora/host/platform/x11_pointer_control.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/runtime/qt_scheduler.hpp"
#include "x_server.hpp"

namespace velmora::host {
namespace {

using test_x11::xdotool;

// The pointer's position as xdotool reads it.
std::pair<int, int> pointer_position() {
  // Output such as "X=300" and "Y=250" on two lines gives {300, 250}; if nothing parses, the
  // result stays {-1, -1}.
  const testing::ProcessResult result = xdotool({"getmouselocation", "--shell"});
  int x = -1;
  int y = -1;
  std::sscanf(result.out.c_str(), "X=%d\nY=%d", &x, &y);
  return {x, y};
}

// Both ends of one channel live in this fixture: the state under test sends through the host end,
// and the UI end collects what arrives in deltas. Member order matters, because the pointer
// control uses the display and the state uses the pointer control; destruction runs the other way
// round.
struct X11RelativeMouse : test_x11::WithXServer, testing_qt::WithQtApp, ::testing::Test {
  X11RelativeMouse() {
    view = new QWidget(&window);
    window.setCentralWidget(view);
    window.setGeometry(100, 100, 400, 300);
    window.show();
    window.activateWindow();
    // EXPECT rather than ASSERT, because ASSERT returns from the function and a constructor cannot
    // contain that.
    EXPECT_TRUE(testing_qt::spin_until(
        [&] { return QGuiApplication::applicationState() == Qt::ApplicationActive && window.isActiveWindow(); }));
    ui_end.set_method_call_handler([this](const ui::runtime::MethodCall& call, ui::runtime::ReplySink reply) {
      if (call.method == "onMouseDelta") {
        deltas.emplace_back(call.arguments.int_at("dx", 0), call.arguments.int_at("dy", 0));
      }
      // Every call is answered, also those that are not recorded.
      reply.success();
    });
    // A known start inside the window, which spans x 100 to 499 and y 100 to 399, with room for
    // the moves below.
    xdotool({"mousemove", "300", "250"});
  }

  // Tests compare the sum, so it does not matter over how many messages a motion is spread.
  std::pair<std::int64_t, std::int64_t> total() const {
    std::pair<std::int64_t, std::int64_t> sum{0, 0};
    for (const auto& [dx, dy] : deltas) {
      sum.first += dx;
      sum.second += dy;
    }
    return sum;
  }

  std::unique_ptr<X11Display> display = X11Display::open();
  X11PointerControl pointer{display.get()};
  ui::runtime::QtScheduler main;
  RelativeMouseState state{pointer, main};
  ui::runtime::QtScheduler channel_scheduler;
  ui::runtime::Messenger messenger{channel_scheduler};
  std::shared_ptr<ui::runtime::MethodChannel> host_end =
      std::make_shared<ui::runtime::MethodChannel>(messenger, ui::runtime::MessengerEnd::kHost, "host");
  ui::runtime::MethodChannel ui_end{messenger, ui::runtime::MessengerEnd::kUi, "host"};
  QMainWindow window;
  QPointer<QWidget> view;
  std::vector<std::pair<std::int64_t, std::int64_t>> deltas;
};

TEST_F(X11RelativeMouse, MotionArrivesAsDeltasWhileTheCursorStaysPut) {
  // Checked first because the next line dereferences the pointer.
  ASSERT_NE(display, nullptr);
  ASSERT_TRUE(display->has_xinput2());
  ASSERT_TRUE(state.enable(MouseDeltaChannel{host_end, view}));
  const auto held = pointer_position();
  xdotool({"mousemove_relative", "--", "5", "3"});
  // The "--" ends xdotool's options, so that -2 is read as a number.
  xdotool({"mousemove_relative", "--", "-2", "7"});
  // 5 - 2 = 3 across and 3 + 7 = 10 down.
  ASSERT_TRUE(testing_qt::spin_until([&] { return total() == std::make_pair<std::int64_t, std::int64_t>(3, 10); }))
      << "deltas so far: " << total().first << ", " << total().second;
  testing_qt::spin_turns(20);
  EXPECT_EQ(pointer_position(), held);

  // After the mode the pointer is free and no delta comes.
  state.disable();
  deltas.clear();
  xdotool({"mousemove_relative", "--", "20", "10"});
  testing_qt::spin_turns(20);
  EXPECT_TRUE(deltas.empty());
  EXPECT_EQ(pointer_position(), std::make_pair(held.first + 20, held.second + 10));
}

TEST_F(X11RelativeMouse, TheNudgeWarpsTheCursorInAndOutOfTheMode) {
  ASSERT_NE(display, nullptr);
  const auto start = pointer_position();
  EXPECT_TRUE(state.bump_mouse(10, -4));
  // Read without spinning Qt first, so the warp must have reached the server by the time
  // bump_mouse returns.
  EXPECT_EQ(pointer_position(), std::make_pair(start.first + 10, start.second - 4));
  EXPECT_TRUE(state.bump_mouse(0, 0));
  EXPECT_EQ(pointer_position(), std::make_pair(start.first + 10, start.second - 4));
  // In the mode the cursor is held at its nudged place.
  ASSERT_TRUE(state.enable(MouseDeltaChannel{host_end, view}));
  // Moves the held place from start + 10 to start - 20. The total of exactly (7, 7) below shows
  // that the nudge itself is not reported as motion.
  EXPECT_TRUE(state.bump_mouse(-30, 0));
  xdotool({"mousemove_relative", "--", "7", "7"});
  ASSERT_TRUE(testing_qt::spin_until([&] { return total() == std::make_pair<std::int64_t, std::int64_t>(7, 7); }));
  testing_qt::spin_turns(20);
  EXPECT_EQ(pointer_position(), std::make_pair(start.first - 20, start.second - 4));
  state.disable();
}

TEST_F(X11RelativeMouse, ClosingTheWindowFreesThePointer) {
  ASSERT_NE(display, nullptr);
  ASSERT_TRUE(state.enable(MouseDeltaChannel{host_end, view}));
  window.close();
  // No disable() call and no event turns in between: the mode has to end within close() itself.
  EXPECT_FALSE(state.enabled());
  const auto before = pointer_position();
  xdotool({"mousemove_relative", "--", "15", "5"});
  testing_qt::spin_turns(20);
  EXPECT_EQ(pointer_position(), std::make_pair(before.first + 15, before.second + 5));
  // Never cleared in this test, so it also covers the time the mode was on.
  EXPECT_TRUE(deltas.empty());
}

}  // namespace
}  // namespace velmora::host
