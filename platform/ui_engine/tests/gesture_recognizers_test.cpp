// The touch region's recognizers competing in one arena, on a manual clock: which gesture a sequence of presses,
// moves and releases gives, and when.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "velmora/platform/ui_engine/gesture_recognizers.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::platform::ui_engine {
namespace {

using std::chrono::milliseconds;

// Coordinates are cut to whole pixels, so log lines can be compared as exact strings.
std::string at(const GestureDetails& d) {
  return "(" + std::to_string(static_cast<int>(d.local.x())) + "," + std::to_string(static_cast<int>(d.local.y())) +
         ")";
}

// The five recognizers as the touch region makes them, each callback writing a line to `log`.
struct Gestures {
  // The scheduler and router come before the recognizers built on them: members are constructed in
  // this order and destroyed in reverse, so both outlive every recognizer.
  ui::runtime::ManualScheduler scheduler;
  GestureRouter router;
  std::vector<std::string> log;
  std::unique_ptr<TapGestureRecognizer> tap = std::make_unique<TapGestureRecognizer>(router, scheduler);
  std::unique_ptr<DoubleTapGestureRecognizer> doubleTap =
      std::make_unique<DoubleTapGestureRecognizer>(router, scheduler);
  std::unique_ptr<LongPressGestureRecognizer> longPress =
      std::make_unique<LongPressGestureRecognizer>(router, scheduler);
  std::unique_ptr<HoldTapMoveGestureRecognizer> holdDrag =
      std::make_unique<HoldTapMoveGestureRecognizer>(router, scheduler);
  std::unique_ptr<DoubleFingerTapGestureRecognizer> twoFingerTap =
      std::make_unique<DoubleFingerTapGestureRecognizer>(router, scheduler);

  std::unique_ptr<ScaleGestureRecognizer> scale = std::make_unique<ScaleGestureRecognizer>(router, scheduler);

  // The callbacks capture `this`, so a Gestures object has to stay where it was built.
  Gestures() {
    scale->onUpdate = [this](const ScaleGestureRecognizer::Update& u) {
      // The scale is logged as a rounded percentage: 70 / 50 gives s=140, where plain truncation
      // could turn a value just below 1.4 into 139. Only the x part of the focal point's step is
      // logged.
      note("scale n=" + std::to_string(u.pointerCount) + " at(" + std::to_string(int(u.localFocalPoint.x())) +
           "," + std::to_string(int(u.localFocalPoint.y())) + ") d=" + std::to_string(int(u.focalPointDelta.x())) +
           " s=" + std::to_string(int(std::lround(u.scale * 100))));
    };
    scale->onEnd = [this] { note("scaleEnd"); };
    scale->onRejected = [this] { note("scaleRejected"); };
    tap->onTapDown = [this](const GestureDetails& d) { note("tapDown" + at(d)); };
    tap->onTapUp = [this](const GestureDetails& d) { note("tapUp" + at(d)); };
    tap->onTap = [this] { note("tap"); };
    tap->onTapCancel = [this] { note("tapCancel"); };
    doubleTap->onDoubleTapDown = [this](const GestureDetails& d) { note("doubleTapDown" + at(d)); };
    doubleTap->onDoubleTap = [this] { note("doubleTap"); };
    longPress->onLongPressDown = [this](const GestureDetails& d) { note("longPressDown" + at(d)); };
    longPress->onLongPress = [this] { note("longPress"); };
    longPress->onLongPressMoveUpdate = [this](const GestureDetails& d) { note("longPressMove" + at(d)); };
    longPress->onLongPressUp = [this] { note("longPressUp"); };
    holdDrag->onHoldDragStart = [this](const GestureDetails&) { note("holdDragStart"); };
    holdDrag->onHoldDragUpdate = [this](const GestureDetails& d) {
      note("holdDragUpdate" + at(d) + "+" + std::to_string(static_cast<int>(d.delta.x())));
    };
    holdDrag->onHoldDragEnd = [this](const GestureDetails&) { note("holdDragEnd"); };
    twoFingerTap->onDoubleFingerTapDown = [this](const GestureDetails& d) { note("twoFingerTapDown" + at(d)); };
    twoFingerTap->onDoubleFingerTap = [this](const GestureDetails&) { note("twoFingerTap"); };
  }

  // Each line starts with the milliseconds since `start`. The clock moves only through wait(), so
  // the times are exact and events sent without a wait between them share one.
  void note(const std::string& line) {
    const auto ms = std::chrono::duration_cast<milliseconds>(scheduler.now() - start).count();
    log.push_back(std::to_string(ms) + " " + line);
  }
  void send(EnginePointerPhase phase, int pointer, double x, double y, int64_t buttons = 1) {
    GesturePointerEvent event;
    event.pointer = pointer;
    event.phase = phase;
    event.buttons = buttons;
    event.local = QPointF(x, y);
    // The global position is offset from the local one so that the two can't be confused: a press
    // at (10,20) would log as (1010,520) if a recognizer reported the wrong one.
    event.global = QPointF(x + 1000, y + 500);
    router.dispatch(event);
  }
  void down(int pointer, double x, double y, int64_t buttons = 1) {
    send(EnginePointerPhase::down, pointer, x, y, buttons);
  }
  void move(int pointer, double x, double y) { send(EnginePointerPhase::move, pointer, x, y); }
  void up(int pointer, double x, double y) { send(EnginePointerPhase::up, pointer, x, y); }
  void wait(int ms) { scheduler.advance(milliseconds(ms)); }

  // Initialised after `scheduler`, which it reads, and before the constructor's body runs. It must
  // stay below the scheduler in the struct.
  ui::runtime::TimePoint start = scheduler.now();
};

using Log = std::vector<std::string>;

TEST(GestureRecognizersTest, AQuickTapIsATapOnceNoDoubleTapCanFollow) {
  Gestures g;
  g.down(1, 10, 20);
  g.wait(50);
  g.up(1, 11, 21);
  // The clock is now at 349, one millisecond before the double-tap window closes at 50 + 300 =
  // 350. The finger was lifted at 50, yet tapDown still appears at 100.
  g.wait(299);
  // The down is reported at the press deadline; the tap waits for the double-tap window after the release.
  EXPECT_EQ(g.log, (Log{"0 longPressDown(10,20)", "100 tapDown(10,20)"}));
  g.wait(400);
  EXPECT_EQ(g.log, (Log{"0 longPressDown(10,20)", "100 tapDown(10,20)", "350 tapUp(11,21)", "350 tap"}));
  // A pointer still in the arena would mean its gesture was never settled, so the tests check that
  // each one has left.
  EXPECT_FALSE(g.router.arena().contains(1));
}

TEST(GestureRecognizersTest, ADoubleTapWinsBothPressesFromTheTap) {
  Gestures g;
  g.down(1, 10, 20);
  g.wait(60);
  g.up(1, 10, 20);
  g.wait(100);
  g.down(2, 30, 40);  // 20 px away: within the double tap's slop
  g.wait(50);
  g.up(2, 30, 40);
  // The double tap is reported on the second release, at 60 + 100 + 50 = 210. In that same instant
  // the tap, which had already reported its down, is cancelled and the scale is rejected. The long
  // wait shows that no late tap follows.
  g.wait(1000);
  // The second press falls in the two-finger tap's window too (it only notes where), and may be a long press.
  EXPECT_EQ(g.log, (Log{"0 longPressDown(10,20)", "100 tapDown(10,20)", "160 doubleTapDown(30,40)",
                        "160 twoFingerTapDown(30,40)", "160 longPressDown(30,40)", "210 tapCancel", "210 scaleRejected",
                        "210 doubleTap"}));
  EXPECT_FALSE(g.router.arena().contains(1));
  EXPECT_FALSE(g.router.arena().contains(2));
}

TEST(GestureRecognizersTest, SecondPressesThatAreTooFarOrTooEarlyMakeNoDoubleTap) {
  struct Case {
    const char* name;
    // The gap runs from the release, but the 40 ms minimum runs from press to press: the third
    // case has 20 + 5 = 25 ms between its presses and is too early. In the last case the second
    // press comes 301 ms after the release, just outside the window.
    int gapMs;       // from the first release to the second press
    int upAfterMs;   // the first press's length
    double secondX;  // the first press is at x = 10
    bool doubleTap;
  };
  const Case cases[] = {
      {"within every bound", 100, 60, 10 + 99, true},
      {"101 px away", 100, 60, 10 + 101, false},
      {"second press within 40 ms of the first", 5, 20, 10, false},
      {"second press after the 300 ms window", 301, 60, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gestures g;
    g.down(1, 10, 20);
    g.wait(c.upAfterMs);
    g.up(1, 10, 20);
    g.wait(c.gapMs);
    g.down(2, c.secondX, 20);
    g.wait(30);
    g.up(2, c.secondX, 20);
    g.wait(1000);
    bool sawDoubleTap = false;
    // Matching the end of the line leaves out the doubleTapDown lines, which end in a position.
    for (const std::string& line : g.log) sawDoubleTap |= line.ends_with(" doubleTap");
    EXPECT_EQ(sawDoubleTap, c.doubleTap);
  }
}

TEST(GestureRecognizersTest, ALongPressFiresAtFiveHundredMillisecondsFollowsTheFingerAndEndsWithTheRelease) {
  Gestures g;
  g.down(1, 10, 20);
  g.wait(499);
  EXPECT_EQ(g.log, (Log{"0 longPressDown(10,20)", "100 tapDown(10,20)"}));
  g.wait(1);
  // This 50 px move is far past the slop, but the long press already won the pointer at 500, so
  // the move is reported as following the finger and cancels nothing.
  g.move(1, 60, 20);
  g.up(1, 60, 20);
  g.wait(1000);
  EXPECT_EQ(g.log, (Log{"0 longPressDown(10,20)", "100 tapDown(10,20)", "500 tapCancel", "500 scaleRejected",
                        "500 longPress",
                        "500 longPressMove(60,20)", "500 longPressUp"}));
}

TEST(GestureRecognizersTest, AFingerMovingPastTheSlopIsNeitherTapNorLongPress) {
  for (double dx : {17.0, 19.0}) {
    SCOPED_TRACE(dx);
    Gestures g;
    g.down(1, 10, 20);
    g.wait(20);
    g.move(1, 10 + dx, 20);
    // The clock reaches 620, past the 500 ms deadline, so a long press that is still possible has
    // fired before the release.
    g.wait(600);
    g.up(1, 10 + dx, 20);
    g.wait(1000);
    bool longPress = false;
    for (const std::string& line : g.log) longPress |= line.ends_with(" longPress");
    // The expected result is computed from kTouchSlop and follows the constant if it changes. The
    // two distances have to lie on either side of it for the loop to cover both outcomes.
    EXPECT_EQ(longPress, dx < kTouchSlop);
    EXPECT_FALSE(g.router.arena().contains(1));
  }
}

TEST(GestureRecognizersTest, TapThenPressAndDragIsAHoldDragAndNoTapOrLongPress) {
  Gestures g;
  g.down(1, 10, 20);
  g.wait(60);
  g.up(1, 10, 20);
  g.wait(100);
  g.down(2, 10, 20);
  g.wait(50);
  // One move both starts the drag and gives its first update. That update's delta counts from the
  // press, 40 - 10 = 30, while the next counts from the previous move, 50 - 40 = 10.
  g.move(2, 40, 20);  // 30 px: past the slop
  g.move(2, 50, 20);
  g.wait(1000);  // held still well past the long-press deadline: the drag holds the pointer
  g.up(2, 50, 20);
  g.wait(1000);
  EXPECT_EQ(g.log, (Log{"0 longPressDown(10,20)", "100 tapDown(10,20)", "160 doubleTapDown(10,20)",
                        "160 twoFingerTapDown(10,20)", "160 longPressDown(10,20)", "210 tapCancel",
                        "210 scaleRejected", "210 holdDragStart", "210 holdDragUpdate(40,20)+30",
                        "210 holdDragUpdate(50,20)+10",
                        "1210 holdDragEnd"}));
  EXPECT_FALSE(g.router.arena().contains(1));
  EXPECT_FALSE(g.router.arena().contains(2));
}

TEST(GestureRecognizersTest, HoldingTheSecondPressStillStartsTheHoldDragAfterThreeHundredMilliseconds) {
  Gestures g;
  g.down(1, 10, 20);
  g.wait(60);
  g.up(1, 10, 20);
  g.wait(100);
  g.down(2, 12, 20);
  // The second press was at 160, so the clock is now at 459 and the drag is due at 160 + 300 =
  // 460. That is 200 ms before the press could become a long press at 660, so the drag gets there
  // first.
  g.wait(299);
  EXPECT_EQ(g.log.back(), "160 longPressDown(12,20)");
  g.wait(1);
  EXPECT_EQ(g.log.back(), "460 holdDragStart");
  g.up(2, 12, 20);
  g.wait(1000);
  EXPECT_EQ(g.log.back(), "460 holdDragEnd");
}

TEST(GestureRecognizersTest, ASecondPressFarFromTheFirstTapIsNoHoldDrag) {
  for (double dx : {99.0, 101.0}) {
    SCOPED_TRACE(dx);
    Gestures g;
    g.down(1, 10, 20);
    g.wait(60);
    g.up(1, 10, 20);
    g.wait(100);
    g.down(2, 10 + dx, 20);
    g.wait(50);
    // From an accepted second press, a 30 px move starts the drag, as in the tests above. Only the
    // distance between the two presses differs here, so that alone decides the outcome.
    g.move(2, 10 + dx + 30, 20);
    g.up(2, 10 + dx + 30, 20);
    g.wait(1000);
    bool holdDrag = false;
    for (const std::string& line : g.log) holdDrag |= line.ends_with(" holdDragStart");
    // Computed from the constant, so 99 and 101 must stay on either side of kDoubleTapSlop.
    EXPECT_EQ(holdDrag, dx < kDoubleTapSlop);
  }
}

TEST(GestureRecognizersTest, TwoFingersTappedTogetherGiveOneTwoFingerTapAndOtherCountsNone) {
  struct Case {
    int fingers;
    int liftAtMs;
    bool twoFingerTap;
  };
  // The second case lifts both fingers 310 ms after the first press, too late for a tap. The
  // others lift at 100 and differ only in the number of fingers.
  const Case cases[] = {{2, 100, true}, {2, 310, false}, {1, 100, false}, {3, 100, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fingers) + " fingers lifted at " + std::to_string(c.liftAtMs));
    Gestures g;
    for (int f = 1; f <= c.fingers; ++f) {
      g.down(f, 10.0 + 50 * f, 20);
      g.wait(10);
    }
    // The loop above already spent 10 ms per finger. Taking that off makes the lift land at
    // liftAtMs after the first press: with two fingers, 20 + 80 = 100.
    g.wait(c.liftAtMs - 10 * c.fingers);
    for (int f = 1; f <= c.fingers; ++f) g.up(f, 10.0 + 50 * f, 20);
    g.wait(1000);
    std::vector<std::string> twoFinger;
    // The other recognizers write to the log as well, so only the two-finger lines are kept for
    // the comparison.
    for (const std::string& line : g.log) {
      if (line.find("twoFinger") != std::string::npos) twoFinger.push_back(line);
    }
    if (c.twoFingerTap) {
      // The down is noted when the second finger lands, at 10 ms and x = 10 + 50 * 2 = 110. The
      // tap itself comes at 300, not at the lift at 100. No tapUp may appear, or a finger would
      // also have counted as a tap of its own.
      EXPECT_EQ(twoFinger, (Log{"10 twoFingerTapDown(110,20)", "300 twoFingerTap"}));
      for (const std::string& line : g.log) EXPECT_EQ(line.find("tapUp"), std::string::npos) << line;
    } else {
      // A twoFingerTapDown line is allowed here, since it only notes where the finger landed; the
      // finished tap is not.
      for (const std::string& line : twoFinger) EXPECT_FALSE(line.ends_with(" twoFingerTap")) << line;
    }
    for (int f = 1; f <= c.fingers; ++f) EXPECT_FALSE(g.router.arena().contains(f)) << f;
  }
}

TEST(GestureRecognizersTest, APressOfAnotherButtonStartsNoGesture) {
  Gestures g;
  g.down(1, 10, 20, /*buttons=*/2);
  // Long enough to pass the 500 ms long-press deadline. The log must lack even longPressDown,
  // which a press with the default button gives at once.
  g.wait(600);
  g.up(1, 10, 20);
  g.wait(1000);
  EXPECT_TRUE(g.log.empty());
  EXPECT_FALSE(g.router.arena().contains(1));
}

TEST(GestureRecognizersTest, RecognizersGoneMidGestureLeaveNoTimerBehind) {
  Gestures g;
  g.down(1, 10, 20);
  g.wait(60);
  g.up(1, 10, 20);
  g.wait(100);
  g.down(2, 10, 20);
  // The recognizers go while the second press is still down and its deadlines are pending. The
  // router and scheduler stay alive, so a timer left behind would still fire during the wait.
  g.tap.reset();
  g.scale.reset();
  g.twoFingerTap.reset();
  g.holdDrag.reset();
  g.doubleTap.reset();
  g.longPress.reset();
  g.wait(2000);
  EXPECT_EQ(g.scheduler.timer_count(), 0u);
  // The log stops at the second press: a recognizer destroyed in mid-gesture reports no cancel or
  // rejection, not even the tap that had already reported its down.
  EXPECT_EQ(g.log, (Log{"0 longPressDown(10,20)", "100 tapDown(10,20)", "160 doubleTapDown(10,20)",
                        "160 twoFingerTapDown(10,20)", "160 longPressDown(10,20)"}));
}

TEST(GestureRecognizersTest, AFingerMovingPastTwiceTheSlopIsAPanAndTwoSpreadingFingersAPinch) {
  Gestures g;
  g.down(1, 100, 100);
  g.move(1, 130, 100);  // 30 px: no tap any more, not yet a pan
  // The winning move reports only its own step, 140 - 130 = 10, and not the 40 px since the press.
  // The clock stands still throughout the pan, so tapDown's 100 ms deadline doesn't come up and
  // there is no tapCancel in the log.
  g.move(1, 140, 100);  // 40 px: the pan wins the pointer
  g.move(1, 150, 100);
  g.up(1, 150, 100);
  // Carries the clock past the double-tap window, so the next presses start afresh. Clearing the
  // log doesn't reset the clock, which is why the second half's lines begin at 1000.
  g.wait(1000);
  EXPECT_EQ(g.log, (Log{"0 longPressDown(100,100)", "0 scale n=1 at(140,100) d=10 s=100",
                        "0 scale n=1 at(150,100) d=10 s=100", "0 scaleEnd"}));

  g.log.clear();
  g.down(3, 100, 100);
  g.down(4, 200, 100);  // spread 50 around the focal point (150, 100)
  // The focal point moves from x = 150 to (100 + 240) / 2 = 170, which gives d=20.
  g.move(4, 240, 100);  // spread 70: past the slop, scale 70 / 50
  g.up(4, 240, 100);    // one finger left: it starts at scale 1 again
  // The focal point is now the remaining finger itself, so the delta is 90 - 100 = -10 and not the
  // jump from 170. Going from two fingers to one logs no scaleEnd; that comes once, when the last
  // finger lifts.
  g.move(3, 90, 100);
  g.up(3, 90, 100);
  g.wait(1000);
  EXPECT_EQ(g.log, (Log{"1000 longPressDown(100,100)", "1000 twoFingerTapDown(200,100)",
                        "1000 scale n=2 at(170,100) d=20 s=140", "1000 scale n=1 at(90,100) d=-10 s=100",
                        "1000 scaleEnd"}));
  for (int pointer : {1, 3, 4}) EXPECT_FALSE(g.router.arena().contains(pointer)) << pointer;
}

}  // namespace
}  // namespace velmora::platform::ui_engine
