// Relative-mouse mode and the cursor nudge on a faked pointer with injected platform errors.

#include <gtest/gtest.h>

#include <QMainWindow>

#include "velmora/host/app/relative_mouse_state.hpp"
#include "fakes.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"
#include "velmora/ui/runtime/qt_scheduler.hpp"

namespace velmora::host {
namespace {

using namespace std::chrono_literals;
using ui::runtime::Value;

// One window's engine end of the host channel, recording the deltas the host sends.
struct DeltaReceiver {
  DeltaReceiver() {
    view = new QWidget(&window);
    window.setCentralWidget(view);
    ui_end.set_method_call_handler([this](const ui::runtime::MethodCall& call, ui::runtime::ReplySink reply) {
      if (call.method == "onMouseDelta") deltas.emplace_back(call.arguments.int_at("dx", 99), call.arguments.int_at("dy", 99));
      reply.success();
    });
  }
  MouseDeltaChannel channel() { return MouseDeltaChannel{host_end, view}; }

  ui::runtime::QtScheduler scheduler;
  ui::runtime::Messenger messenger{scheduler};
  std::shared_ptr<ui::runtime::MethodChannel> host_end =
      std::make_shared<ui::runtime::MethodChannel>(messenger, ui::runtime::MessengerEnd::kHost, "host");
  ui::runtime::MethodChannel ui_end{messenger, ui::runtime::MessengerEnd::kUi, "host"};
  QMainWindow window;
  QPointer<QWidget> view;
  std::vector<std::pair<std::int64_t, std::int64_t>> deltas;
};

struct RelativeMouseTest : testing_qt::WithQtApp, ::testing::Test {
  fakes::FakePointerControl pointer;
  ui::runtime::ManualScheduler main;
  RelativeMouseState state{pointer, main};
  DeltaReceiver first;
  DeltaReceiver second;
};

TEST_F(RelativeMouseTest, FractionsCarryOverAndWholePointsGoToTheLastEnablingWindow) {
  ASSERT_TRUE(state.enable(first.channel()));
  EXPECT_FALSE(pointer.joined);
  // Enabling again from another window switches the receiver; the monitor is added once.
  ASSERT_TRUE(state.enable(second.channel()));
  EXPECT_EQ(pointer.monitors_added, 1);

  struct Step {
    double dx, dy;
    std::vector<std::pair<std::int64_t, std::int64_t>> sent;  // all deltas received so far
  } steps[] = {
      {0.4, 0, {}}, {0.4, 0, {}}, {0.4, 0, {{1, 0}}},            // three +0.4: nothing, nothing, then 1 (keeps 0.2)
      {0, -0.6, {{1, 0}}}, {0, -0.6, {{1, 0}, {0, -1}}},         // two -0.6 in y: then -1 (keeps -0.2)
      {2.5, 0, {{1, 0}, {0, -1}, {2, 0}}},                       // 2.5 on 0.2: 2 at once, keeps 0.7
      {0, 0, {{1, 0}, {0, -1}, {2, 0}}},                         // a zero event sends nothing
  };
  for (const Step& step : steps) {
    pointer.move(step.dx, step.dy);
    ASSERT_TRUE(testing_qt::spin_until([&] { return second.deltas.size() == step.sent.size(); }));
    EXPECT_EQ(second.deltas, step.sent);
  }
  EXPECT_NEAR(state.accumulated_dx(), 0.7, 1e-9);
  EXPECT_NEAR(state.accumulated_dy(), -0.2, 1e-9);
  testing_qt::spin_turns();
  EXPECT_TRUE(first.deltas.empty());

  state.disable();
  EXPECT_TRUE(pointer.joined);
  EXPECT_EQ(pointer.monitors_removed, 1);
  EXPECT_EQ(state.accumulated_dx(), 0);
  pointer.move(5, 5);
  state.disable();  // a second disable does nothing
  EXPECT_EQ(pointer.associate_calls, (std::vector<bool>{false, true}));
  testing_qt::spin_turns();
  EXPECT_EQ(second.deltas.size(), 3u);
}

TEST_F(RelativeMouseTest, AFailedSeparationOrMonitorLeavesTheModeOff) {
  log::ScopedLogCapture logs;
  pointer.associate_errors = {1001};
  EXPECT_FALSE(state.enable(first.channel()));
  EXPECT_FALSE(state.enabled());
  EXPECT_TRUE(logs.contains("[Parlane] Failed to dissociate mouse from cursor position: 1001"));
  EXPECT_EQ(pointer.monitors_added, 0);

  pointer.monitor_possible = false;
  EXPECT_FALSE(state.enable(first.channel()));
  EXPECT_TRUE(logs.contains("[Parlane] Failed to create event monitor for relative mouse mode"));
  EXPECT_TRUE(pointer.joined);  // joined again
  EXPECT_FALSE(state.enabled());
}

TEST_F(RelativeMouseTest, AFailedJoinIsTriedOnceMoreAfterFiftyMilliseconds) {
  log::ScopedLogCapture logs;
  ASSERT_TRUE(state.enable(first.channel()));
  pointer.associate_errors = {1004, 1004};
  state.disable();
  EXPECT_TRUE(logs.contains("[Parlane] Failed to re-associate mouse with cursor position: 1004, scheduling retry..."));
  main.advance(49ms);
  EXPECT_EQ(pointer.associate_calls.size(), 2u);
  main.advance(1ms);
  EXPECT_EQ(pointer.associate_calls.size(), 3u);
  EXPECT_TRUE(logs.contains("[Parlane] Retry failed to re-associate mouse: 1004. Cursor may remain locked."));
  main.advance(1s);
  EXPECT_EQ(pointer.associate_calls.size(), 3u);  // no third try

  // A retry that succeeds joins them; one that comes after the mode was enabled again leaves it alone.
  ASSERT_TRUE(state.enable(first.channel()));
  pointer.associate_errors = {1004};
  state.disable();
  ASSERT_TRUE(state.enable(second.channel()));
  const std::size_t calls = pointer.associate_calls.size();
  main.advance(50ms);
  EXPECT_EQ(pointer.associate_calls.size(), calls);
  EXPECT_FALSE(pointer.joined);
  state.disable();
  EXPECT_TRUE(pointer.joined);
}

TEST_F(RelativeMouseTest, TheModeEndsWhenItsWindowIsHiddenOrItsEngineGoes) {
  first.window.show();
  ASSERT_TRUE(state.enable(first.channel()));
  first.window.hide();
  EXPECT_FALSE(state.enabled());
  EXPECT_TRUE(pointer.joined);

  second.window.show();
  ASSERT_TRUE(state.enable(second.channel()));
  delete second.view.data();
  EXPECT_FALSE(state.enabled());
  EXPECT_TRUE(pointer.joined);
  pointer.move(3, 3);
  testing_qt::spin_turns();
  EXPECT_TRUE(second.deltas.empty());
}

TEST_F(RelativeMouseTest, TheNudgeMovesFromTheCursorAndJoinsOnlyOutsideTheMode) {
  struct Case {
    const char* what;
    std::optional<PointerPoint> event_point;
    std::optional<PointerPoint> mouse_point;
    std::optional<double> height;
    std::int64_t dx, dy;
    bool answer;
    std::optional<PointerPoint> moved_to;
  } cases[] = {
      {"from the event's location", PointerPoint{100, 200}, PointerPoint{0, 0}, 900, 5, -3, true, PointerPoint{105, 197}},
      {"by nothing", PointerPoint{100, 200}, PointerPoint{0, 0}, 900, 0, 0, true, PointerPoint{100, 200}},
      {"from the screens (y flipped)", std::nullopt, PointerPoint{100, 700}, 900, 1, 1, true, PointerPoint{101, 201}},
      {"no screen", std::nullopt, PointerPoint{100, 700}, std::nullopt, 1, 1, false, std::nullopt},
  };
  for (const Case& c : cases) {
    pointer.moves.clear();
    pointer.associate_calls.clear();
    pointer.event_point = c.event_point;
    pointer.mouse_point = c.mouse_point;
    pointer.screen_height = c.height;
    EXPECT_EQ(state.bump_mouse(c.dx, c.dy), c.answer) << c.what;
    if (c.moved_to) {
      ASSERT_EQ(pointer.moves.size(), 1u) << c.what;
      EXPECT_EQ(pointer.moves[0], *c.moved_to) << c.what;
      EXPECT_EQ(pointer.associate_calls, (std::vector<bool>{true})) << c.what;
    } else {
      EXPECT_TRUE(pointer.moves.empty()) << c.what;
    }
  }
  // In the mode the nudge leaves mouse and cursor separated.
  pointer.event_point = PointerPoint{10, 10};
  pointer.screen_height = 900;
  ASSERT_TRUE(state.enable(first.channel()));
  pointer.associate_calls.clear();
  EXPECT_TRUE(state.bump_mouse(2, 2));
  EXPECT_TRUE(pointer.associate_calls.empty());
  EXPECT_FALSE(pointer.joined);
  state.disable();
}

}  // namespace
}  // namespace velmora::host
