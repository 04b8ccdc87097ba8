// Touch gestures over the remote image against the stand-in core: what the region's handlers and the multi-finger
// recogniser send, read back from the core's call log.

#include "velmora/ui/models/touch_gestures.hpp"

#include <gtest/gtest.h>

#include "session_test_support.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/ui/models/input_model.hpp"

namespace velmora::ui::models {
namespace {

using nlohmann::json;
using Sent = std::vector<std::string>;

// Feeds hand-made touch details to a gesture region and a multi-finger recogniser and compares the
// JSON text they cause in the core's call log. Each test calls show() first: it brings up a
// session whose view and remote coordinates agree, and creates both objects. It also notes how
// long the log already is, so mouse() and pointers() return only what the gestures added. Waiting
// is done with drive(), which lets the tests step to either side of the recogniser's time limits.
const json kTouchDisplay = json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}});

// Messages as the core receives them: a move to (x, y), a button.
std::string sentMove(int x, int y) {
  // Coordinates travel as quoted text, so sentMove(10, 20) is {"x":"10","y":"20"}. Whole strings
  // are compared, which makes member order and spacing part of the expectation.
  return R"({"x":")" + std::to_string(x) + R"(","y":")" + std::to_string(y) + R"("})";
}
std::string sentButton(const std::string& name, const std::string& type) {
  return R"({"type":")" + type + R"(","buttons":")" + name + R"("})";
}

TouchDetails touchAt(double x, double y, std::optional<PointerKind> kind = PointerKind::touch) {
  TouchDetails d;
  d.kind = kind;
  d.local = Offset{x, y};
  // The global point differs from the local one on purpose: touchAt(100, 200) has (101, 229) here,
  // so a handler that sent the global point would miss the expected (100, 200).
  d.global = Offset{x + 1, y + 29};
  return d;
}

class TouchGesturesTest : public testing::SessionFixture {
 protected:
  // A session whose one display is shown at its own size in an area of the same size: view point = remote point.
  void show(const std::string& platform = "Mac OS", bool isCamera = false) {
    start("123456789");
    json info = testing::peer_info_event(kTouchDisplay, 0);
    // The platform has to be in the event before it is pushed; the long-press and three-finger
    // tests get their different behaviour from it.
    info["platform"] = platform;
    push(info);
    drive(100);
    auto set = impl->sessionSetViewStyle(ffi->sessionId(), "original");
    // ASSERT returns from the enclosing function, so show() must return void.
    ASSERT_TRUE(await(set));
    ffi->canvasModel().setArea(1920, 1080);
    auto fitting = ffi->canvasModel().updateViewStyle(false);
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, fitting));
    ffi->inputModel().enterOrLeave(true);
    settle();
    // Counted after settle(), so messages sent while the session was set up stay out of the
    // results.
    mouse_before_ = backdoor->calls_of("session_send_mouse").size();
    pointers_before_ = backdoor->calls_of("session_send_pointer").size();
    region = std::make_unique<TouchGestureRegion>(ffi, isCamera);
    recognizer = std::make_unique<MultiFingerRecognizer>(scheduler, *region);
  }
  void TearDown() override {
    // The recogniser was built on a reference to the region, so it goes first; both go before the
    // fixture takes down the session they use.
    recognizer.reset();
    region.reset();
    SessionFixture::TearDown();
  }
  // Settles first so that pending sends reach the log, then returns the entries from index
  // `before` on: with 3 noted and 5 logged, entries 3 and 4.
  Sent since(const char* fn, std::size_t before) {
    settle();
    Sent out;
    auto all = backdoor->calls_of(fn);
    for (std::size_t i = before; i < all.size(); ++i) out.push_back(all[i]["args"]["msg"].get<std::string>());
    return out;
  }
  // Reading does not move the baseline. A test that wants a fresh list sets mouse_before_ again,
  // or it gets the earlier messages once more.
  Sent mouse() { return since("session_send_mouse", mouse_before_); }
  Sent pointers() { return since("session_send_pointer", pointers_before_); }
  MultiFingerRecognizer::Update fingers(int n, double dy = 0, double scale = 1.0) {
    MultiFingerRecognizer::Update u;
    u.pointerCount = n;
    u.kind = PointerKind::touch;
    // The focal point is the same in every update; movement is expressed only by focalPointDelta,
    // and the global point is again offset by (1, 29).
    u.focalPoint = Offset{301, 229};
    u.localFocalPoint = Offset{300, 200};
    u.focalPointDelta = Offset{0, dy};
    u.scale = scale;
    return u;
  }

  std::unique_ptr<TouchGestureRegion> region;
  std::unique_ptr<MultiFingerRecognizer> recognizer;
  std::size_t mouse_before_ = 0, pointers_before_ = 0;
};

TEST_F(TouchGesturesTest, ATapOfAFingerOrAPenInTheImageMovesThereAndClicksLeftAndOtherPointersOrPointsSendNothing) {
  struct Case {
    std::optional<PointerKind> kind;
    double x, y;
    Sent sent;
  };
  const Sent click = {sentMove(100, 200), sentButton("left", "down"), sentButton("left", "up")};
  const std::vector<Case> cases = {
      {PointerKind::touch, 100, 200, click},
      {PointerKind::stylus, 100, 200, click},
      {PointerKind::mouse, 100, 200, {}},
      {PointerKind::trackpad, 100, 200, {}},
      {PointerKind::touch, 2500, 200, {}},  // right of the image
      {PointerKind::touch, -3, 200, {}},
  };
  show();
  for (const Case& c : cases) {
    // All cases share one session, so the baseline moves on before each; otherwise the first click
    // would be counted again in the second case.
    mouse_before_ = backdoor->calls_of("session_send_mouse").size();
    region->onTapDown(touchAt(c.x, c.y, c.kind));
    region->onTapUp(touchAt(c.x, c.y, c.kind));
    EXPECT_EQ(mouse(), c.sent) << c.x;
  }
}

TEST_F(TouchGesturesTest, ADoubleTapInTheImageClicksLeftTwice) {
  show();
  region->onDoubleTapDown(touchAt(40, 50));
  region->onDoubleTap();
  EXPECT_EQ(mouse(), (Sent{sentMove(40, 50), sentButton("left", "down"), sentButton("left", "up"), sentButton("left", "down"),
                              sentButton("left", "up")}));
  mouse_before_ = backdoor->calls_of("session_send_mouse").size();
  // onDoubleTap() takes no point, so the outcome rests on this call: x = 4000 is beyond the 1920
  // wide image and neither click may go out.
  region->onDoubleTapDown(touchAt(4000, 50));
  region->onDoubleTap();
  EXPECT_EQ(mouse(), Sent{});
}

TEST_F(TouchGesturesTest, ALongPressClicksRightOnADesktopPeerAndDragsOnAnAndroidPeer) {
  show("Windows");
  region->onLongPressDown(touchAt(10, 20));
  region->onLongPress();
  settle();
  region->onLongPressMoveUpdate(touchAt(30, 40));  // desktop peers: the finger is not followed
  region->onLongPressUp();
  // The closing left release is expected although no left press went out on this peer.
  EXPECT_EQ(mouse(), (Sent{sentMove(10, 20), sentButton("right", "down"), sentButton("right", "up"), sentButton("left", "up")}));
}

TEST_F(TouchGesturesTest, ALongPressOnAnAndroidPeerPressesFollowsTheFingerAndReleases) {
  show("Android");
  region->onLongPressDown(touchAt(10, 20));
  region->onLongPress();
  settle();
  region->onLongPressMoveUpdate(touchAt(30, 40));
  // x = 5000 yields no move, yet the release below must still come, or the button would stay
  // pressed on the remote side.
  region->onLongPressMoveUpdate(touchAt(5000, 40));  // off the image: not followed
  settle();
  region->onLongPressUp();
  EXPECT_EQ(mouse(), (Sent{sentMove(10, 20), sentButton("left", "down"), sentMove(30, 40), sentButton("left", "up")}));
}

TEST_F(TouchGesturesTest, APanSoonAfterALongPressStartsThereThenPressesFollowsAndReleases) {
  show();
  region->onLongPressDown(touchAt(10, 20));
  // 100 ms is well inside the 500 ms in which a pan still belongs to the long press.
  drive(100);
  recognizer->update(fingers(1));  // none -> pan at once
  EXPECT_EQ(recognizer->state(), MultiFingerRecognizer::State::oneFingerPan);
  settle();
  recognizer->update(fingers(1, 5));  // the finger moves 5 down
  settle();
  recognizer->end(Offset{});
  // The press happens at the long press's (10, 20). The pointer then goes to the fingers' (300,
  // 200), and the delta of 5 makes the next point (300, 205).
  EXPECT_EQ(mouse(), (Sent{sentMove(10, 20), sentButton("left", "down"), sentMove(300, 200), sentMove(300, 205),
                           sentButton("left", "up")}));

  // Later than 500 ms after the long press the pan starts where the finger is.
  drive(600);
  EXPECT_EQ(recognizer->state(), MultiFingerRecognizer::State::none);
  mouse_before_ = backdoor->calls_of("session_send_mouse").size();
  recognizer->update(fingers(1));
  settle();
  recognizer->end(Offset{});
  // No move precedes the press this time, since the old long-press point no longer applies.
  EXPECT_EQ(mouse(), (Sent{sentButton("left", "down"), sentMove(300, 200), sentButton("left", "up")}));
}

TEST_F(TouchGesturesTest, EveryPinchStartsFromItsOwnScaleAndItsEndSendsZeroAndALeftRelease) {
  show();
  for (int pinch = 0; pinch < 2; ++pinch) {
    // The value sent is the change of scale times 1000: 1 to 1.25 gives 250, 1.25 to 1.002 gives
    // -248. The second pinch must give 250 again; carried on from 1.002 it would give 248.
    recognizer->update(fingers(2, 0, 1.25));
    recognizer->update(fingers(2, 0, 1.25));  // no change: nothing
    recognizer->update(fingers(2, 0, 1.002));
    recognizer->end(Offset{});
    drive(300);
  }
  const Sent sent = pointers();
  ASSERT_EQ(sent.size(), 6u);
  // The script prints the values in order and the set of kind/type pairs; a set with one entry
  // proves that all six messages are touch/scale.
  auto python = velmora::testing::run_python(
      "import json, sys\nprint([json.loads(m)['v']['v'] for m in sys.argv[1:]], "
      "{json.loads(m)['k'] + '/' + json.loads(m)['v']['t'] for m in sys.argv[1:]})\n",
      sent);
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(python.out, "[250, -248, 0, 250, -248, 0] {'touch/scale'}\n");
  EXPECT_EQ(mouse(), (Sent{sentButton("left", "up"), sentButton("left", "up")}));
}

TEST_F(TouchGesturesTest, APinchOnTheCameraPageSendsNothing) {
  show("Mac OS", true);
  // The same scale sends 250 on an ordinary session, so the silence comes from the camera flag.
  recognizer->update(fingers(2, 0, 1.25));
  recognizer->end(Offset{});
  EXPECT_EQ(pointers(), Sent{});
  EXPECT_EQ(mouse(), Sent{});
}

TEST_F(TouchGesturesTest, ThreeFingersScrollOneStepOncePastAQuarterOfTheirMovementAccumulates) {
  show();
  const std::string down = R"({"id":"123456789","type":"wheel","y":"1"})";
  const std::string up = R"({"id":"123456789","type":"wheel","y":"-1"})";
  // A step clears what has accumulated: 12 / 4 = 3 gives one step, not three, and the next update
  // starts from 0. If the rest were kept, the 0.5 that follows would already scroll.
  recognizer->update(fingers(3, 12));  // 3 > 1: one step
  recognizer->update(fingers(3, 2));   // 0.5
  recognizer->update(fingers(3, 2));   // 1.0: not past 1
  recognizer->update(fingers(3, 0.4));  // 1.1: one step
  recognizer->update(fingers(3, -8));   // -2: one step up
  EXPECT_EQ(mouse(), (Sent{down, down, up}));
}

TEST_F(TouchGesturesTest, ThreeFingersDoNothingOnAnAndroidPeer) {
  show("Android");
  recognizer->update(fingers(3, 40));
  EXPECT_EQ(mouse(), Sent{});
}

TEST_F(TouchGesturesTest, LiftingAFingerOfAPinchKeepsThePinchUntilUpdatesPauseFor200Ms) {
  using State = MultiFingerRecognizer::State;
  show();
  recognizer->update(fingers(2, 0, 1.1));
  ASSERT_EQ(recognizer->state(), State::twoFingerScale);
  recognizer->update(fingers(1, 0, 1.2));  // still the pinch: its scale goes on
  drive(150);
  recognizer->update(fingers(1, 0, 1.3));  // re-arms the switch
  // 300 ms have passed since the finger was lifted but only 150 since the last update, so the
  // pinch still holds. The next 100 make it 250 and the switch happens.
  drive(150);
  EXPECT_EQ(recognizer->state(), State::twoFingerScale);
  drive(100);
  EXPECT_EQ(recognizer->state(), State::oneFingerPan);
  const Sent sent = pointers();
  // Scales 1.1, 1.2 and 1.3 give 100 each; the switch to a pan adds no closing 0.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(json::parse(sent[2])["v"]["v"], 100);
  // From three fingers to two waits too; from one to two is at once.
  recognizer->update(fingers(3));
  EXPECT_EQ(recognizer->state(), State::threeFingerVerticalDrag);
  recognizer->update(fingers(2));
  EXPECT_EQ(recognizer->state(), State::threeFingerVerticalDrag);
  drive(250);
  EXPECT_EQ(recognizer->state(), State::twoFingerScale);
  // Unlike a change of finger count, a rejection needs no waiting time.
  recognizer->rejected();
  EXPECT_EQ(recognizer->state(), State::none);
}

TEST_F(TouchGesturesTest, APanWithTheRelativeMouseOnSendsNoPressOrRelease) {
  show();
  ffi->inputModel().relativeMouseMode.set(true);
  recognizer->update(fingers(1));
  recognizer->update(fingers(1, 5));
  recognizer->end(Offset{});
  // Looks for the press and release markers only, so whatever movement is sent does not matter
  // here.
  for (const std::string& m : mouse()) {
    EXPECT_EQ(m.find(R"("type":"down")"), std::string::npos) << m;
    EXPECT_EQ(m.find(R"("type":"up")"), std::string::npos) << m;
  }
}

}  // namespace
}  // namespace velmora::ui::models
