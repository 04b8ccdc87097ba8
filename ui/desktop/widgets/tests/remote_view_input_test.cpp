// The remote screen takes the window system's keys and pointer for its session: Qt events as X11 delivers them
// (native scan codes are XKB keycodes) reach the stand-in core as the key calls and mouse messages it receives.

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QTabletEvent>
#include <QTest>
#include <QWheelEvent>
#include <functional>

#include "session_test_support.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/widgets/remote_frame_view.hpp"
#include "velmora/ui/desktop/widgets/touch_gesture_feed.hpp"
#include "velmora/ui/models/image_model.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

using nlohmann::json;

class RemoteViewInputTest : public testing_qt::WithQtApp, public models::testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    // The product: every key goes to the core, one call after the other's answer.
    backdoor->parlane_test_set_app_name("Velmora");
    env.isProduct = [] { return true; };
    start("123456789");
    push(models::testing::peer_info_event(json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}}), 0));
    drive(100);
    auto set = impl->sessionSetViewStyle(ffi->sessionId(), "original");
    ASSERT_TRUE(await(set));
    view = std::make_unique<RemoteFrameView>(ffi->imageModel(), &ffi->cursorModel(), &ffi->canvasModel());
    view->setInput(&ffi->inputModel(), &stateGlobal);
    view->resize(1920, 1080);
    view->show();
    auto fitting = ffi->canvasModel().updateViewStyle(false);
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, fitting));
    backdoor->parlane_test_clear_call_log();
  }
  void TearDown() override {
    view.reset();
    SessionFixture::TearDown();
  }
  // A key as X11 delivers it: the XKB keycode (evdev code + 8) as the native scan code.
  void key(QEvent::Type type, int qtKey, quint32 evdev, const QString& text = {}, bool autoRepeat = false,
           Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent event(type, qtKey, modifiers, evdev + 8, 0, 0, text, autoRepeat);
    QApplication::sendEvent(view.get(), &event);
  }
  void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons held) {
    QMouseEvent event(type, at, view->mapToGlobal(at), button, held, Qt::NoModifier);
    QApplication::sendEvent(view.get(), &event);
  }
  json keys() {
    settle();
    json out = json::array();
    for (const auto& call : backdoor->calls_of("session_handle_ui_key_event")) {
      out.push_back({call["args"]["character"], call["args"]["usbHid"], call["args"]["downOrUp"]});
    }
    return out;
  }
  std::vector<std::string> mice() {
    settle();
    std::vector<std::string> out;
    for (const auto& call : backdoor->calls_of("session_send_mouse")) out.push_back(call["args"]["msg"]);
    return out;
  }
  std::unique_ptr<RemoteFrameView> view;
};

TEST_F(RemoteViewInputTest, KeysReachTheCoreAsKeyboardPageUsagesWithOneCallPerRepeat) {
  key(QEvent::KeyPress, Qt::Key_Shift, 42);            // left shift
  key(QEvent::KeyPress, Qt::Key_A, 30, "A");
  key(QEvent::KeyRelease, Qt::Key_A, 30, "A", true);   // X11's auto-repeat: a release and a press
  key(QEvent::KeyPress, Qt::Key_A, 30, "A", true);
  key(QEvent::KeyRelease, Qt::Key_A, 30, "A");
  key(QEvent::KeyRelease, Qt::Key_Shift, 42);
  key(QEvent::KeyPress, Qt::Key_Return, 28, "\r");     // a control character types nothing
  key(QEvent::KeyPress, Qt::Key_MediaNext, 163);       // consumer page: not sent
  key(QEvent::KeyPress, Qt::Key_F5, 63);
  EXPECT_EQ(keys(), json::parse(R"([["", 225, true], ["A", 4, true], ["A", 4, true], ["", 4, false],
                                    ["", 225, false], ["", 40, true], ["", 62, true]])"));
  EXPECT_FALSE(ffi->inputModel().shift);
}

TEST_F(RemoteViewInputTest, HeldModifiersAreTrackedByTheirSideAndTheSuperKeyIsCommand) {
  key(QEvent::KeyPress, Qt::Key_Shift, 42);
  key(QEvent::KeyPress, Qt::Key_Shift, 54);   // right shift
  key(QEvent::KeyRelease, Qt::Key_Shift, 42);
  EXPECT_TRUE(ffi->inputModel().shift);
  key(QEvent::KeyRelease, Qt::Key_Shift, 54);
  EXPECT_FALSE(ffi->inputModel().shift);
  key(QEvent::KeyPress, Qt::Key_Super_L, 125);
  EXPECT_TRUE(ffi->inputModel().command);
  // Leaving the view releases the held key at the remote side.
  ffi->inputModel().enterOrLeave(false);
  EXPECT_FALSE(ffi->inputModel().command);
  const json sent = keys();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), json::parse(R"(["", 227, false])"));
}

TEST_F(RemoteViewInputTest, MouseButtonsMovesAndTheWheelBecomeMouseMessages) {
  ffi->inputModel().enterOrLeave(true);
  mouse(QEvent::MouseMove, {10, 20}, Qt::NoButton, Qt::NoButton);
  mouse(QEvent::MouseButtonPress, {10, 20}, Qt::LeftButton, Qt::LeftButton);
  mouse(QEvent::MouseButtonPress, {10, 20}, Qt::RightButton, Qt::LeftButton | Qt::RightButton);
  mouse(QEvent::MouseButtonRelease, {10, 20}, Qt::RightButton, Qt::LeftButton);
  mouse(QEvent::MouseMove, {30, 40}, Qt::NoButton, Qt::LeftButton);
  mouse(QEvent::MouseButtonRelease, {30, 40}, Qt::LeftButton, Qt::NoButton);
  mouse(QEvent::MouseButtonPress, {30, 40}, Qt::BackButton, Qt::BackButton);
  mouse(QEvent::MouseButtonRelease, {30, 40}, Qt::BackButton, Qt::NoButton);
  // One notch away from the user (X button 4: +120) and one to the right (button 7: -120).
  for (QPoint delta : {QPoint(0, 120), QPoint(-120, 0)}) {
    QWheelEvent wheel(QPointF(30, 40), view->mapToGlobal(QPointF(30, 40)), QPoint(), delta, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view.get(), &wheel);
  }
  EXPECT_EQ(mice(), (std::vector<std::string>{
                        R"({"buttons":"","type":"","x":"10","y":"20"})",
                        R"({"buttons":"left","type":"down","x":"0","y":"0"})",
                        R"({"buttons":"right","type":"down","x":"0","y":"0"})",
                        R"({"buttons":"right","type":"up","x":"0","y":"0"})",
                        R"({"buttons":"left","type":"","x":"30","y":"40"})",
                        R"({"buttons":"left","type":"up","x":"0","y":"0"})",
                        R"({"buttons":"back","type":"down","x":"0","y":"0"})",
                        R"({"buttons":"back","type":"up","x":"0","y":"0"})",
                        R"({"type":"wheel","x":"0","y":"1"})",
                        R"({"type":"wheel","x":"-1","y":"0"})",
                    }));
}

TEST_F(RemoteViewInputTest, ATouchpadsScrollingIsATrackpadPan) {
  auto send = [&](Qt::ScrollPhase phase, QPoint pixels) {
    QWheelEvent wheel(QPointF(30, 40), view->mapToGlobal(QPointF(30, 40)), pixels, pixels * 2, Qt::NoButton,
                      Qt::NoModifier, phase, false);
    QApplication::sendEvent(view.get(), &wheel);
  };
  send(Qt::ScrollBegin, {});
  send(Qt::ScrollUpdate, {0, 7});
  send(Qt::ScrollMomentum, {0, 30});  // the model continues a swipe itself
  send(Qt::ScrollEnd, {});
  EXPECT_EQ(mice(), (std::vector<std::string>{R"({"type":"trackpad","x":"0","y":"7"})"}));
  const auto pointers = backdoor->calls_of("session_send_pointer");
  ASSERT_EQ(pointers.size(), 1u);
  EXPECT_EQ(pointers[0]["args"]["msg"], R"({"k":"touch","v":{"t":"scale","v":0}})");
}

// Touch points of Qt's test devices through the view's gesture recognizers, on the session's manual clock: what a
// tap, a long press, two fingers and a drag send to the core, and that a touchpad's touches send nothing.
TEST_F(RemoteViewInputTest, TouchPointsBecomeTheGesturesMouseMessages) {
  using Device = QInputDevice::DeviceType;
  struct Case {
    const char* name;
    Device device;
    std::function<void(QPointingDevice*)> gesture;
    std::vector<std::string> sent;
  };
  auto touches = [this](QPointingDevice* device) { return QTest::touchEvent(view.get(), device); };
  auto moveTo = [](int x, int y) {
    return R"({"x":")" + std::to_string(x) + R"(","y":")" + std::to_string(y) + R"("})";
  };
  const std::string move100 = moveTo(100, 200);
  auto button = [](const char* name, const char* type) {
    return std::string(R"({"type":")") + type + R"(","buttons":")" + name + R"("})";
  };
  const std::vector<Case> cases = {
      {"finger tap", Device::TouchScreen,
       [&](QPointingDevice* d) {
         touches(d).press(0, {100, 200});
         drive(50);
         touches(d).release(0, {100, 200});
       },
       {move100, button("left", "down"), button("left", "up")}},
      // The second tap has the first one's touch id, as Qt reuses them.
      {"double tap", Device::TouchScreen,
       [&](QPointingDevice* d) {
         touches(d).press(0, {100, 200});
         drive(50);
         touches(d).release(0, {100, 200});
         drive(100);
         touches(d).press(0, {104, 200});
         drive(50);
         touches(d).release(0, {104, 200});
       },
       {moveTo(104, 200), button("left", "down"), button("left", "up"), button("left", "down"),
        button("left", "up")}},
      // A tap and, on the same touch id, a drag at once: two gestures (a reused id mixed both into one). The drag
      // starts from the tap's down and goes first; the tap is decided when its double-tap window ends, and as the
      // drag took its down, it sends only the left release (the touch region's rule, kept).
      {"tap then drag", Device::TouchScreen,
       [&](QPointingDevice* d) {
         touches(d).press(0, {100, 200});
         drive(50);
         touches(d).release(0, {100, 200});
         drive(100);
         touches(d).press(0, {300, 200});
         touches(d).move(0, {340, 200});
         touches(d).move(0, {360, 200});
         drive(50);
         touches(d).release(0, {360, 200});
       },
       {move100, moveTo(300, 200), button("left", "down"), moveTo(340, 200), button("left", "up"), move100,
        button("left", "up")}},
      {"touchpad tap", Device::TouchPad,
       [&](QPointingDevice* d) {
         touches(d).press(0, {100, 200});
         drive(50);
         touches(d).release(0, {100, 200});
       },
       {}},
      // Held past 500 ms on a desktop peer: a right click there; the release lets go of the left button.
      {"long press", Device::TouchScreen,
       [&](QPointingDevice* d) {
         touches(d).press(0, {100, 200});
         drive(600);
         touches(d).release(0, {100, 200});
       },
       {move100, button("right", "down"), button("right", "up"), button("left", "up")}},
      {"two-finger tap", Device::TouchScreen,
       [&](QPointingDevice* d) {
         touches(d).press(0, {100, 200}).press(1, {100, 240});
         drive(50);
         touches(d).release(0, {100, 200}).release(1, {100, 240});
       },
       {button("right", "down"), button("right", "up")}},
      // Past twice the slop a finger drags: the pointer goes to the touch-down first (a pan this soon after a
      // press starts there), the left button goes down and follows the finger. The press lands where the first
      // update moved the pointer meanwhile: the pan's start waits for the cursor model's move.
      {"one-finger drag", Device::TouchScreen,
       [&](QPointingDevice* d) {
         touches(d).press(0, {100, 200});
         touches(d).move(0, {120, 200});
         touches(d).move(0, {140, 200});
         drive(50);
         touches(d).move(0, {150, 210});
         drive(50);
         touches(d).release(0, {150, 210});
       },
       {move100, moveTo(120, 200), button("left", "down"), moveTo(140, 200), moveTo(150, 210),
        button("left", "up")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view->setTouchGestures(std::make_unique<TouchGestureFeed>(ffi, false));
    QPointingDevice* device = QTest::createTouchDevice(c.device);
    backdoor->parlane_test_clear_call_log();
    c.gesture(device);
    drive(1000);
    EXPECT_EQ(mice(), c.sent);
    view->setTouchGestures(nullptr);
    drive(1000);
  }
}

// Two fingers spreading, three fingers moving down and a pen, as Qt delivers them (test touch devices, tablet
// events of a pen device), on the session's manual clock: the pinch's scale steps and its end, the three-finger
// scroll steps, and the pen's tap, long press and drag as a finger's.
TEST_F(RemoteViewInputTest, PinchesThreeFingerDragsAndAPenBecomeTheirMessages) {
  auto pointers = [this] {
    settle();
    std::vector<std::string> out;
    for (const auto& call : backdoor->calls_of("session_send_pointer")) out.push_back(call["args"]["msg"]);
    return out;
  };
  auto scale = [](int v) { return R"({"k":"touch","v":{"t":"scale","v":)" + std::to_string(v) + "}}"; };
  const std::string left_up = R"({"type":"up","buttons":"left"})";
  QPointingDevice* screen = QTest::createTouchDevice(QInputDevice::DeviceType::TouchScreen);
  auto touches = [this, screen] { return QTest::touchEvent(view.get(), screen); };
  view->setTouchGestures(std::make_unique<TouchGestureFeed>(ffi, false));

  // The span is the fingers' mean distance from their focal point: 50, then 75 (scale 1.5, past the slop when the
  // second finger moved), 87.5 and 100. Each finger's move is an update of its own, as the engine reports them.
  touches().press(0, {400, 300}).press(1, {500, 300});
  drive(20);
  touches().move(0, {375, 300}).move(1, {525, 300});
  drive(20);
  touches().move(0, {350, 300}).move(1, {550, 300});
  drive(20);
  touches().release(0, {350, 300}).release(1, {550, 300});
  drive(1000);
  EXPECT_EQ(pointers(), (std::vector<std::string>{scale(500), scale(250), scale(250), scale(0)}));
  std::vector<std::string> sent = mice();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), left_up);

  // Three fingers, each finger's move an update of its own: past the pan slop the drag is theirs (one step
  // towards the user, the last finger's third of 40 pixels); 12 pixels down give a quarter of 4 pixels per finger,
  // one more step (left over: 1); 12 up, one step away.
  backdoor->parlane_test_clear_call_log();
  auto three = [&](int y) {
    touches().move(0, {400, y}).move(1, {450, y}).move(2, {500, y});
    drive(20);
    return mice().size();
  };
  touches().press(0, {400, 300}).press(1, {450, 300}).press(2, {500, 300});
  drive(20);
  EXPECT_EQ(three(340), 1u);
  EXPECT_EQ(three(352), 2u);
  EXPECT_EQ(three(340), 3u);
  touches().release(0, {400, 340}).release(1, {450, 340}).release(2, {500, 340});
  drive(1000);
  auto step = [](int y) { return R"({"id":"123456789","type":"wheel","y":")" + std::to_string(y) + R"("})"; };
  EXPECT_EQ(mice(), (std::vector<std::string>{step(1), step(1), step(-1)}));
  EXPECT_TRUE(pointers().empty()) << "three fingers are no pinch";

  // A pen: Qt's tablet events of a pen device, taken by the view (no mouse events follow from them).
  auto* pen = new QPointingDevice(QStringLiteral("test pen"), 4711, QInputDevice::DeviceType::Stylus,
                                  QPointingDevice::PointerType::Pen,
                                  QInputDevice::Capability::Position | QInputDevice::Capability::Pressure, 1, 3,
                                  QString(), QPointingDeviceUniqueId(), view.get());
  auto stylus = [this, pen](QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons held) {
    QTabletEvent event(type, pen, at, view->mapToGlobal(at), held ? 0.5 : 0.0, 0, 0, 0, 0, 0, Qt::NoModifier,
                       button, held);
    QApplication::sendEvent(view.get(), &event);
    return event.isAccepted();
  };
  // The gestures' own button messages (no position: the pointer is where the moves put it).
  auto button = [](const char* name, const char* type) {
    return std::string(R"({"type":")") + type + R"(","buttons":")" + name + R"("})";
  };
  auto moveTo = [](int x, int y) {
    return R"({"x":")" + std::to_string(x) + R"(","y":")" + std::to_string(y) + R"("})";
  };
  struct Case {
    const char* name;
    std::function<void()> gesture;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"pen tap",
       [&] {
         EXPECT_TRUE(stylus(QEvent::TabletPress, {100, 200}, Qt::LeftButton, Qt::LeftButton));
         drive(20);
         EXPECT_TRUE(stylus(QEvent::TabletRelease, {100, 200}, Qt::LeftButton, Qt::NoButton));
       },
       {moveTo(100, 200), button("left", "down"), button("left", "up")}},
      {"pen long press",
       [&] {
         stylus(QEvent::TabletPress, {100, 200}, Qt::LeftButton, Qt::LeftButton);
         drive(600);
         stylus(QEvent::TabletRelease, {100, 200}, Qt::LeftButton, Qt::NoButton);
       },
       {moveTo(100, 200), button("right", "down"), button("right", "up"), button("left", "up")}},
      {"pen drag",
       [&] {
         stylus(QEvent::TabletPress, {100, 200}, Qt::LeftButton, Qt::LeftButton);
         stylus(QEvent::TabletMove, {120, 200}, Qt::NoButton, Qt::LeftButton);
         stylus(QEvent::TabletMove, {140, 200}, Qt::NoButton, Qt::LeftButton);
         drive(50);
         stylus(QEvent::TabletMove, {150, 210}, Qt::NoButton, Qt::LeftButton);
         drive(50);
         stylus(QEvent::TabletRelease, {150, 210}, Qt::LeftButton, Qt::NoButton);
       },
       {moveTo(100, 200), moveTo(120, 200), button("left", "down"), moveTo(140, 200), moveTo(150, 210),
        button("left", "up")}},
      // Hovering, the pen is the mouse's (Qt makes mouse moves of it): the gestures see nothing of it.
      {"pen hover",
       [&] { EXPECT_FALSE(stylus(QEvent::TabletMove, {300, 300}, Qt::NoButton, Qt::NoButton)); },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view->setTouchGestures(std::make_unique<TouchGestureFeed>(ffi, false));
    backdoor->parlane_test_clear_call_log();
    c.gesture();
    drive(1000);
    EXPECT_EQ(mice(), c.sent);
    view->setTouchGestures(nullptr);
    drive(1000);
  }
}

// A camera view: the canvas of an image larger than the view follows a hovering pointer, and nothing of the
// pointer reaches the core (presses, drags, releases, the wheel, leaving the view).
// The product's key and mouse queues start what the view queued as soon as the view's handler returned, not on a
// later turn of the event loop. A pan that follows the pointer repaints the view only once it shows a picture: before the
// first one the view is background wherever the canvas lies.
TEST_F(RemoteViewInputTest, AMoveReachesTheCoreWhenItsHandlerReturnedAndPansRepaintOnlyAPicture) {
  view->resize(400, 300);
  auto fitting = ffi->canvasModel().updateViewStyle(false);
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, fitting));
  ffi->inputModel().enterOrLeave(true);
  struct PaintCounter final : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) ++paints;
      return false;
    }
  } counter;
  view->installEventFilter(&counter);
  const auto paints_after = [&] {
    counter.paints = 0;
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    return counter.paints;
  };
  (void)paints_after();
  backdoor->parlane_test_clear_call_log();
  key(QEvent::KeyPress, Qt::Key_A, 30, "a");
  EXPECT_EQ(backdoor->calls_of("session_handle_ui_key_event").size(), 1u) << "the key went before any turn of the loop";
  key(QEvent::KeyRelease, Qt::Key_A, 30, "a");
  settle();
  mouse(QEvent::MouseMove, {390, 290}, Qt::NoButton, Qt::NoButton);
  EXPECT_EQ(backdoor->calls_of("session_send_mouse").size(), 1u) << "sent before any turn of the loop";
  const double x0 = ffi->canvasModel().x();
  settle();  // the core's answer: the queue sends one move after the other's answer
  mouse(QEvent::MouseMove, {10, 10}, Qt::NoButton, Qt::NoButton);
  EXPECT_EQ(backdoor->calls_of("session_send_mouse").size(), 2u);
  EXPECT_NE(ffi->canvasModel().x(), x0) << "the canvas followed the pointer";
  EXPECT_EQ(paints_after(), 0) << "no picture: the pans repaint nothing";
  const std::vector<uint8_t> frame(std::size_t{1920} * 1080 * 4, 0x30);
  auto decoded = models::decodePixels(frame, 1920, 1080, models::PixelFormat::bgra8888);
  ASSERT_TRUE(decoded);
  runtime::Task<void> installing = ffi->imageModel().update(*decoded);
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, installing));
  ASSERT_NE(ffi->imageModel().image(), nullptr);
  (void)paints_after();
  mouse(QEvent::MouseMove, {390, 290}, Qt::NoButton, Qt::NoButton);
  EXPECT_GE(paints_after(), 1) << "a pan over a picture repaints it";
  settle();
}

TEST_F(RemoteViewInputTest, ACameraViewsCanvasFollowsTheHoveringPointerAndNothingIsSent) {
  view.reset();
  ffi->close().detach();
  settle();
  make_session();
  models::StartOptions camera;
  camera.isViewCamera = true;
  ffi->start("123456789", camera);
  settle();
  push(models::testing::peer_info_event(json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}}), 0));
  drive(100);
  auto set = impl->sessionSetViewStyle(ffi->sessionId(), "original");
  ASSERT_TRUE(await(set));
  view = std::make_unique<RemoteFrameView>(ffi->imageModel(), &ffi->cursorModel(), &ffi->canvasModel());
  view->setInput(&ffi->inputModel(), &stateGlobal);
  view->setCameraView(true);
  view->resize(400, 300);
  view->show();
  auto fitting = ffi->canvasModel().updateViewStyle(false);
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, fitting));
  backdoor->parlane_test_clear_call_log();
  const double x0 = ffi->canvasModel().x();
  const double y0 = ffi->canvasModel().y();
  mouse(QEvent::MouseMove, {390, 290}, Qt::NoButton, Qt::NoButton);
  settle();
  EXPECT_LT(ffi->canvasModel().x(), x0) << "the canvas shows more of the image's right side";
  EXPECT_LT(ffi->canvasModel().y(), y0);
  const double x1 = ffi->canvasModel().x();
  mouse(QEvent::MouseMove, {10, 10}, Qt::NoButton, Qt::NoButton);
  settle();
  EXPECT_GT(ffi->canvasModel().x(), x1);
  mouse(QEvent::MouseButtonPress, {10, 20}, Qt::LeftButton, Qt::LeftButton);
  mouse(QEvent::MouseMove, {30, 40}, Qt::NoButton, Qt::LeftButton);
  mouse(QEvent::MouseButtonRelease, {30, 40}, Qt::LeftButton, Qt::NoButton);
  QWheelEvent wheel(QPointF(30, 40), view->mapToGlobal(QPointF(30, 40)), QPoint(), QPoint(0, 120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(view.get(), &wheel);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(view.get(), &leave);
  EXPECT_EQ(mice(), std::vector<std::string>{});
  EXPECT_TRUE(backdoor->calls_of("session_send_pointer").empty());
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
