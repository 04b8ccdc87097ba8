// The update pill: what each host state shows (title, status word, symbol, fill, taps), and the pill against a
// host channel on the manual scheduler: a read every second, a host without the methods stops the clock's reads,
// a failed activation shows "重试", and a manual check makes the pill read at once.

#include <gtest/gtest.h>

#include <QTest>
#include <cmath>

#include <QApplication>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/desktop/widgets/velmora_update_pill.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

using runtime::Value;

// Each host state maps to one complete content value, without a widget or a channel. The rows also
// cover what a host might send out of form: no phase, an unknown phase, a target that is text,
// zero or not a number, and a percentage above 100.
TEST(VelmoraUpdatePillContent, EachPhaseShowsItsWordSymbolAndTap) {
  struct Case {
    Value state;
    bool visible, busy;
    const char* title;
    const char* status;
    const char* symbol;
    double fill;
  } cases[] = {
      {Value(), false, false, "", "", "", 0},
      {Value::map({{"phase", "current"}, {"target", 9}}), false, false, "", "", "", 0},
      {Value::map({{"target", 9}}), false, false, "", "", "", 0},  // a missing phase is "current"
      {Value::map({{"phase", "checking"}, {"target", 12}}), true, true, "版本更新", "检查中", "refresh", 0},
      {Value::map({{"phase", "latest"}}), true, true, "版本更新", "已是最新", "check", 0},
      {Value::map({{"phase", "available"}, {"target", 1234}}), true, false, "Build 1234", "升级", "download", 0},
      {Value::map({{"phase", "available"}, {"target", "12a"}}), true, false, "版本更新", "升级", "download", 0},
      {Value::map({{"phase", "available"}, {"target", 0}}), true, false, "版本更新", "升级", "download", 0},
      {Value::map({{"phase", "downloading"}, {"target", "77"}, {"percent", 37.9}}), true, true, "Build 77", "37%",
       "download", 0.379},
      {Value::map({{"phase", "downloading"}, {"percent", 140}}), true, true, "版本更新", "100%", "download", 1.0},
      {Value::map({{"phase", "downloading"}}), true, true, "版本更新", "0%", "download", 0},
      {Value::map({{"phase", "verifying"}, {"target", 5}}), true, true, "Build 5", "校验", "download", 0},
      {Value::map({{"phase", "installing"}, {"target", 5}}), true, true, "Build 5", "安装中", "download", 0},
      {Value::map({{"phase", "ready"}, {"target", 5}}), true, false, "Build 5", "安装", "check", 0},
      {Value::map({{"phase", "checkError"}, {"target", 5}}), true, false, "版本更新", "检查失败", "refresh", 0},
      {Value::map({{"phase", "error"}, {"target", 5}}), true, false, "Build 5", "重试", "refresh", 0},
      {Value::map({{"phase", "odd"}, {"target", 5}}), true, false, "Build 5", "已是最新", "download", 0},
  };
  for (const Case& c : cases) {
    const UpdatePillContent got = updatePillContent(c.state);
    SCOPED_TRACE(c.state.debug_string());
    EXPECT_EQ(got.visible, c.visible);
    // Only visibility is checked for a hidden pill, so the empty fields in those rows promise
    // nothing about its content.
    if (!c.visible) continue;
    EXPECT_EQ(got.busy, c.busy);
    // The title names the build only for a usable target: the text "77" counts, while "12a" and 0
    // give the general title. The checkError phase gives the general title even with a valid
    // target of 5.
    EXPECT_EQ(got.title, c.title);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.symbol, c.symbol);
    // The fill keeps the fraction that the status text cuts off: 37.9 shows as "37%" but fills
    // 0.379. A percentage of 140 is held to 100% and 1.0.
    EXPECT_DOUBLE_EQ(got.fill, c.fill);
  }
  EXPECT_EQ(updatePillContent(Value::map({{"phase", "available"}, {"target", 3}, {"message", "新版本"}})).accessibility,
            "Build 3，升级，新版本");
}

// Joins a UI end and a host end over one messenger, so the pill talks to a scripted host through
// the real channel. Tests change state, implemented or activate_fails between steps, and the next
// call sees the new value.
class UpdatePillHost : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora::testing_qt::qt_app();
    host_end.set_method_call_handler([this](const runtime::MethodCall& call, runtime::ReplySink reply) {
      // Recorded before the implemented check, so reads() also counts a read that the host turns
      // down.
      calls.push_back(call.method);
      if (!implemented) {
        reply.not_implemented();
      } else if (call.method == "velmoraUpdateState") {
        reply.success(state);
      } else if (call.method == "velmoraUpdateActivate" && activate_fails) {
        reply.error("UPDATE", "refused");
      } else {
        reply.success();
      }
    });
  }
  int reads() const { return static_cast<int>(std::count(calls.begin(), calls.end(), "velmoraUpdateState")); }
  void advance(int ms) { scheduler.advance(std::chrono::milliseconds(ms)); }

  // The order of these members matters: the messenger is built on the scheduler and both channels
  // on the messenger, and they are destroyed in reverse.
  runtime::ManualScheduler scheduler;
  runtime::Messenger messenger{scheduler};
  std::shared_ptr<runtime::MethodChannel> ui_end =
      std::make_shared<runtime::MethodChannel>(messenger, runtime::MessengerEnd::kUi, "host");
  runtime::MethodChannel host_end{messenger, runtime::MessengerEnd::kHost, "host"};
  runtime::Observable<int> checks{0};
  Value state = Value::map({{"phase", "available"}, {"target", 42}});
  std::vector<std::string> calls;
  bool implemented = true;
  bool activate_fails = false;
};

TEST_F(UpdatePillHost, ReadsEverySecondAndAFailedActivationOffersARetry) {
  VelmoraUpdatePill pill(common::MyTheme::lightTheme(), ui_end, scheduler, checks, false);
  scheduler.run_pending();
  EXPECT_EQ(pill.content().title, "Build 42");
  advance(200);  // grown in
  EXPECT_EQ(pill.height(), 38);
  advance(3000);
  // One read at the start and one at each of 1, 2 and 3 s; the clock stands at 3.2 s.
  EXPECT_EQ(reads(), 4);
  activate_fails = true;
  auto tapped = pill.activate();
  scheduler.run_pending();
  EXPECT_EQ(pill.content().status, "重试");
  EXPECT_FALSE(pill.content().busy) << "it can be tapped again";
  // The host's state has been "available" throughout. The retry word exists only in the pill,
  // until the read at 4 s brings the host's answer again.
  advance(1000);
  EXPECT_EQ(pill.content().status, "升级") << "the next read replaces it";
  // The manual check: the counter rises and the pill reads without waiting for its tick.
  state = Value::map({{"phase", "checking"}});
  // The clock stands still until the count is checked, so the one extra read can only come from
  // the counter.
  const int before = reads();
  auto checked = VelmoraUpdatePill::checkForUpdates(ui_end, checks);
  scheduler.run_pending();
  EXPECT_EQ(checks.get(), 1);
  EXPECT_EQ(reads(), before + 1);
  EXPECT_EQ(pill.content().status, "检查中");
  state = Value::map({{"phase", "current"}});
  // The read at 5 s hides the pill, and the 200 ms left after it are enough for the 180 ms shrink
  // to reach height 0.
  advance(1000);
  EXPECT_FALSE(pill.content().visible);
  EXPECT_EQ(pill.height(), 0);
}

// Showing and hiding move over 180 ms easing out on the window's clock; a change between visible phases does not;
// the leaving form takes no tap; reduced motion changes at once.
TEST_F(UpdatePillHost, ItGrowsInAndShrinksAwayOnTheClockAndTheLeavingFormTakesNoTap) {
  VelmoraUpdatePill pill(common::MyTheme::lightTheme(), ui_end, scheduler, checks, false);
  scheduler.run_pending();
  EXPECT_EQ(pill.height(), 0) << "it starts from nothing";
  advance(96);
  // 96 of 180 ms is a progress of about 0.533. Easing out gives 1 - 0.467^3, about 0.898, and so a
  // height of 34 of the 38 pixels.
  const double at96 = QEasingCurve(QEasingCurve::OutCubic).valueForProgress(96.0 / 180);
  EXPECT_NEAR(pill.presence(), at96, 1e-9);
  EXPECT_EQ(pill.height(), static_cast<int>(std::lround(38 * at96)));
  advance(100);
  EXPECT_DOUBLE_EQ(pill.presence(), 1.0);
  EXPECT_EQ(pill.height(), 38);
  state = Value::map({{"phase", "downloading"}, {"percent", 50}});
  advance(1000);
  EXPECT_EQ(pill.content().status, "50%");
  EXPECT_DOUBLE_EQ(pill.presence(), 1.0) << "visible to visible changes in place";
  state = Value::map({{"phase", "current"}});
  advance(900);  // the read at 2 s lands; 96 ms of the shrink run
  ASSERT_FALSE(pill.content().visible);
  EXPECT_GT(pill.height(), 0) << "still leaving";
  EXPECT_LT(pill.height(), 38);
  // Counts calls of every method. The clock does not move before the check, so a timed read cannot
  // hide or fake a tap.
  const std::size_t before = calls.size();
  QTest::mouseClick(&pill, Qt::LeftButton);
  scheduler.run_pending();
  EXPECT_EQ(calls.size(), before) << "the leaving form takes no tap";
  advance(200);
  EXPECT_EQ(pill.height(), 0);

  VelmoraUpdatePill still(common::MyTheme::lightTheme(), ui_end, scheduler, checks, true);
  // Set before the first read is delivered. No time is advanced afterwards, so the full height, 52
  // for this form, must come with the answer itself.
  still.setReduceMotion(true);
  state = Value::map({{"phase", "available"}, {"target", 7}});
  scheduler.run_pending();
  EXPECT_EQ(still.height(), 52) << "at once under reduced motion";
}

TEST_F(UpdatePillHost, AHostWithoutTheMethodsStopsTheClocksReads) {
  implemented = false;
  VelmoraUpdatePill pill(common::MyTheme::lightTheme(), ui_end, scheduler, checks, true);
  scheduler.run_pending();
  // Five ticks would have made five more reads. The single one counted is the read that found the
  // method missing.
  advance(5000);
  EXPECT_EQ(reads(), 1);
  EXPECT_FALSE(pill.content().visible);
  checks.set(5);  // a counter change still reads
  scheduler.run_pending();
  EXPECT_EQ(reads(), 2);
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
