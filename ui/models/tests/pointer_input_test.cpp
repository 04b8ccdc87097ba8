// The pointer side of a session's input model against the stand-in core: pointer events of the view become the
// mouse and pointer messages the core receives, read back from its call log.

#include "velmora/ui/models/pointer_input.hpp"

#include <gtest/gtest.h>

#include "session_test_support.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/ui/models/input_model.hpp"
#include "velmora/ui/models/remote_window_lookup.hpp"

namespace velmora::ui::models {
namespace {

using nlohmann::json;

const json kOneDisplay = json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}});

class PointerInputTest : public testing::SessionFixture {
 protected:
  InputModel& input() { return ffi->inputModel(); }
  // A session whose one display is shown at `style` in an area of w x h.
  void show(const std::string& platform = "Mac OS", const std::string& style = "original", double w = 1920,
            double h = 1080) {
    start("123456789");
    json info = testing::peer_info_event(kOneDisplay, 0);
    info["platform"] = platform;
    push(info);
    drive(100);
    auto set = impl->sessionSetViewStyle(ffi->sessionId(), style);
    ASSERT_TRUE(await(set));
    ffi->canvasModel().setArea(w, h);
    auto fitting = ffi->canvasModel().updateViewStyle(false);
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, fitting));
    ASSERT_TRUE(ffi->ffiModel().lastDisplaysRect.has_value());
    sent_before_ = backdoor->calls_of("session_send_mouse").size();
    pointers_before_ = backdoor->calls_of("session_send_pointer").size();
  }
  // A mouse event at view point (x, y): the window frame adds the border (1) and the tab bar (28).
  static PointerEvent at(double x, double y, int64_t buttons = 0, PointerKind kind = PointerKind::mouse) {
    PointerEvent e;
    e.kind = kind;
    e.buttons = buttons;
    e.x = x + 1;
    e.y = y + 29;
    e.localX = x;
    e.localY = y;
    return e;
  }
  // The mouse messages the core received since show().
  std::vector<std::string> mouse() {
    settle();
    std::vector<std::string> out;
    auto all = backdoor->calls_of("session_send_mouse");
    for (std::size_t i = sent_before_; i < all.size(); ++i) out.push_back(all[i]["args"]["msg"].get<std::string>());
    return out;
  }
  std::vector<std::string> pointers() {
    settle();
    std::vector<std::string> out;
    auto all = backdoor->calls_of("session_send_pointer");
    for (std::size_t i = pointers_before_; i < all.size(); ++i) out.push_back(all[i]["args"]["msg"].get<std::string>());
    return out;
  }
  std::size_t sent_before_ = 0, pointers_before_ = 0;
};

TEST_F(PointerInputTest, AFirstPressMovesThereThenPressesAndButtonChangesDuringAMoveBecomePressesAndReleases) {
  show();
  input().enterOrLeave(true);
  input().onPointDownImage(at(100, 200, 1));
  input().onPointMoveImage(at(110, 210, 3));  // right pressed during the move
  input().onPointMoveImage(at(120, 220, 3));
  input().onPointMoveImage(at(130, 230, 1));  // right released during the move
  input().onPointUpImage(at(130, 230, 1));
  input().onPointDownImage(at(140, 240, 3));  // both at once: no single button name
  EXPECT_EQ(mouse(), (std::vector<std::string>{
                         R"({"buttons":"","type":"","x":"100","y":"200"})",
                         R"({"buttons":"left","type":"down","x":"0","y":"0"})",
                         R"({"buttons":"right","type":"down","x":"0","y":"0"})",
                         R"({"buttons":"","type":"","x":"120","y":"220"})",  // two held: no single name
                         R"({"buttons":"right","type":"up","x":"0","y":"0"})",
                         R"({"buttons":"left","type":"up","x":"0","y":"0"})",
                         R"({"buttons":"","type":"down","x":"0","y":"0"})",
                     }));
}

TEST_F(PointerInputTest, HeldModifiersFollowTheMessageAndPythonReadsThemInOrder) {
  show();
  input().enterOrLeave(true);
  input().ctrl = input().alt = true;
  input().onPointHoverImage(at(5, 6));
  const std::vector<std::string> sent = mouse();
  ASSERT_EQ(sent.size(), 1u);
  auto python = velmora::testing::run_python(
      "import json, sys\nm = json.loads(sys.argv[1])\nprint(list(m.keys()), all(isinstance(v, str) for v in m.values()))\n",
      {sent[0]});
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(python.out, "['buttons', 'type', 'x', 'y', 'ctrl', 'alt'] True\n");
}

TEST_F(PointerInputTest, PointsNearTheDisplaysAreSnappedOrDroppedByThePeersEdges) {
  const Rect rect{0, 0, 1920, 1080};
  struct Case {
    const char* platform;
    const char* type;
    int64_t buttons;
    double x, y;
    std::optional<RemotePoint> want;
  } cases[] = {
      {"Mac OS", "", 0, -4, 10, RemotePoint{0, 10}},        // within 5: onto the edge
      {"Mac OS", "", 0, -6, 10, std::nullopt},              // beyond: dropped
      {"Mac OS", "up", 1, -6, 10, RemotePoint{-6, 10}},     // a primary release still goes
      {"Mac OS", "up", 2, -6, 10, std::nullopt},            // another button's does not
      {"Mac OS", "", 0, 1924, 10, RemotePoint{1919, 10}},   // right-most reachable: width - 1
      {"Mac OS", "", 0, 1925, 10, std::nullopt},
      {"Linux", "", 0, 1920, 1080, RemotePoint{1919, 1079}},
      {"Windows", "", 0, 1925, 10, RemotePoint{1920, 10}},  // a Windows peer reaches width itself
  };
  for (const Case& c : cases) {
    auto got = getPointInRemoteRect(true, c.platform, PointerKind::mouse, c.type, rect, c.buttons, c.x, c.y);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.platform << " " << c.x;
    if (got && c.want) {
      EXPECT_DOUBLE_EQ(got->x, c.want->x) << c.platform << " " << c.x;
      EXPECT_DOUBLE_EQ(got->y, c.want->y) << c.platform << " " << c.x;
    }
  }
  // Kept, not dropped: clamped when one coordinate is in range, none when neither is.
  auto kept = getPointInRemoteRect(false, "Mac OS", PointerKind::mouse, "", rect, 0, 3000, 500);
  ASSERT_TRUE(kept);
  EXPECT_DOUBLE_EQ(kept->x, 1919);
  EXPECT_FALSE(getPointInRemoteRect(false, "Mac OS", PointerKind::mouse, "", rect, 0, 3000, 3000));
  // The strictly nearest edge; a tie keeps the point.
  EXPECT_EQ(setNearestEdge(rect, 10, 500).x, 0);
  EXPECT_EQ(setNearestEdge(rect, 1900, 500).x, 1919);
  EXPECT_EQ(setNearestEdge(rect, 900, 1070).y, 1079);
  EXPECT_EQ(setNearestEdge(Rect{0, 0, 11, 11}, 5, 5).x, 5);
}

TEST_F(PointerInputTest, AShrunkImageReachesTheLastRemotePixelAtTheAreasEdge) {
  show("Mac OS", "adaptive", 960, 540);
  ASSERT_DOUBLE_EQ(ffi->canvasModel().scale(), 0.5);
  input().enterOrLeave(true);
  input().onPointHoverImage(at(958, 100));  // 2 from the right edge: x gains 1/s - 1
  input().onPointHoverImage(at(100, 100));
  EXPECT_EQ(mouse(), (std::vector<std::string>{R"({"buttons":"","type":"","x":"1917","y":"200"})",
                                               R"({"buttons":"","type":"","x":"200","y":"200"})"}));
}

TEST_F(PointerInputTest, WheelNotchesTakeTheDominantAxisAgainstItsSign) {
  struct Case {
    double dx, dy;
    WheelNotch want;
  } cases[] = {{0, 120, {0, -1}}, {-30, 10, {1, 0}}, {0, -120, {0, 1}}, {0.5, 0.2, {0, 0}}, {10, 10, {0, -1}}};
  for (const Case& c : cases) EXPECT_EQ(wheelNotch(c.dx, c.dy), c.want) << c.dx << "," << c.dy;
  show();
  PointerEvent wheel = at(10, 10);
  wheel.scrollDy = 120;
  input().shift = true;  // a notch carries no modifiers
  input().onPointerSignalImage(wheel);
  EXPECT_EQ(mouse(), (std::vector<std::string>{R"({"type":"wheel","x":"0","y":"-1"})"}));
}

TEST_F(PointerInputTest, TrackpadPansPinchesAndAFlingThatStops) {
  show();
  PointerEvent pan = at(10, 10, 0, PointerKind::trackpad);
  input().onPointerPanZoomStart(pan);
  struct Step {
    double dx, dy, scale;
  } steps[] = {{0.1, 0.05, 1.0}, {0.3, 0.1, 1.0}, {0, 0, 1.0004}, {0, 0, 1.0024}, {40, 3, 1.0024}};
  // 1.0004 is below a thousandth (and falls through to the pan, which has nothing to send); 1.0024 is 2 more.
  for (const Step& s : steps) {
    pan.panDx = s.dx;
    pan.panDy = s.dy;
    pan.scale = s.scale;
    input().onPointerPanZoomUpdate(pan);
  }
  EXPECT_EQ(mouse(), (std::vector<std::string>{R"({"type":"trackpad","x":"1","y":"0"})",
                                               R"({"type":"trackpad","x":"40","y":"0"})"}));
  EXPECT_EQ(pointers(), (std::vector<std::string>{R"({"k":"touch","v":{"t":"scale","v":2}})"}));
  input().onPointerPanZoomEnd(pan);
  EXPECT_TRUE(input().flinging());
  EXPECT_EQ(pointers().back(), R"({"k":"touch","v":{"t":"scale","v":0}})");
  drive(100);  // three 30 ms steps: 40 * 0.97, * 0.97, ...
  const std::vector<std::string> flung = mouse();
  ASSERT_GE(flung.size(), 4u);
  EXPECT_EQ(flung[2], R"({"type":"trackpad","x":"38","y":"0"})");
  input().waitLastFlingDone();
  EXPECT_FALSE(input().flinging());
  const std::size_t after_stop = mouse().size();
  drive(200);
  EXPECT_EQ(mouse().size(), after_stop);
  // A second pinch starts from 1 again; 1.003 is 3 thousandths though its double difference is 2.99999...
  input().onPointerPanZoomStart(pan);
  pan.scale = 1.003;
  input().onPointerPanZoomUpdate(pan);
  EXPECT_EQ(pointers().back(), R"({"k":"touch","v":{"t":"scale","v":3}})");
}

TEST_F(PointerInputTest, AfterTheRemoteSideMovedItsCursorSmallMovesDoNotTakeTheMouseBack) {
  show();
  input().enterOrLeave(true);
  input().onPointHoverImage(at(100, 100));
  ffi->cursorModel().gotMouseControl = false;
  for (double x : {110.0, 122.0, 134.0}) input().onPointHoverImage(at(x, 100));  // 12 each: blocked
  input().onPointHoverImage(at(147, 100));                                        // 13: taken back, sent
  EXPECT_EQ(mouse(), (std::vector<std::string>{R"({"buttons":"","type":"","x":"100","y":"100"})",
                                               R"({"buttons":"","type":"","x":"147","y":"100"})"}));
  EXPECT_TRUE(ffi->cursorModel().gotMouseControl);
}

TEST_F(PointerInputTest, ViewOnlySessionsSendNoWheelOrTrackpadButStillEndAPinch) {
  show();
  ffi->ffiModel().viewOnly = true;
  ffi->ffiModel().showMyCursor = true;
  input().enterOrLeave(true);
  input().onPointHoverImage(at(50, 60));
  PointerEvent e = at(50, 60);
  e.scrollDy = 120;
  input().onPointerSignalImage(e);
  e.panDx = 30;
  input().onPointerPanZoomStart(e);
  input().onPointerPanZoomUpdate(e);
  input().onPointerPanZoomEnd(e);
  EXPECT_EQ(mouse(), (std::vector<std::string>{R"({"buttons":"","type":"","x":"50","y":"60"})"}));
  EXPECT_EQ(pointers(), (std::vector<std::string>{R"({"k":"touch","v":{"t":"scale","v":0}})"}));
}

// The session windows a drag can reach, as the main window would answer: a window to the right of this one
// showing the peer's second display at half size, and a text that is no window's coordinates.
runtime::Task<std::vector<std::string>> answer_texts(std::vector<std::string> texts) { co_return texts; }

std::string right_window_coords() {
  RemoteWindowCoords coords;
  coords.windowRect = {900, 50, 1700, 650};
  coords.canvas.x = 10;
  coords.canvas.y = 20;
  coords.canvas.scale = 0.5;
  coords.canvas.width = 800;
  coords.canvas.height = 600;
  coords.remoteRect = {1920, 0, 3840, 1080};
  return coords.toJson().dump();
}

TEST_F(PointerInputTest, ADragCarriedOntoAnotherSessionWindowIsMappedIntoThatWindowsImage) {
  show();
  int asked = 0;
  context.window.otherRemoteWindowCoords = [&asked] {
    ++asked;
    return answer_texts({right_window_coords(), "{\"windowRect\": 3}"});
  };
  std::optional<ScreenArea> frame = ScreenArea{100, 50, 900, 650};
  context.window.windowFrame = [&frame] { return frame; };
  context.window.windowId = [] { return std::optional<int64_t>(7); };
  input().enterOrLeave(true);
  // A hover asks for nothing; the press only marks the query, the first move of the drag runs it.
  input().onPointHoverImage(at(100, 200));
  input().onPointDownImage(at(100, 200, 1));
  settle();
  EXPECT_EQ(asked, 0);
  input().onPointMoveImage(at(150, 200, 1));
  settle();
  input().onPointMoveImage(at(160, 200, 1));
  settle();
  EXPECT_EQ(asked, 1) << "one fetch per press";
  ASSERT_EQ(input().remoteWindowCoords().size(), 1u) << "the text that does not read is left out";
  EXPECT_EQ(input().remoteWindowCoords()[0].relativeOffsetX, 800);
  EXPECT_EQ(input().remoteWindowCoords()[0].relativeOffsetY, 0);
  EXPECT_TRUE(logged("Skipped a session window's coordinates"));
  // Over the right window (x 1000 of this view is 200 of that one): (200 - 10) / 0.5 + 1920, (200 - 20) / 0.5.
  // Past every window and at this window's own right edge the point stays this window's (dropped off the display,
  // or the edge itself).
  input().onPointMoveImage(at(1000, 200, 1));
  input().onPointMoveImage(at(799, 200, 1));
  input().onPointMoveImage(at(2000, 200, 1));
  input().onPointUpImage(at(2000, 200, 1));
  EXPECT_EQ(mouse(), (std::vector<std::string>{
                         R"({"buttons":"","type":"","x":"100","y":"200"})",
                         R"({"buttons":"left","type":"down","x":"0","y":"0"})",
                         R"({"buttons":"left","type":"","x":"150","y":"200"})",
                         R"({"buttons":"left","type":"","x":"160","y":"200"})",
                         R"({"buttons":"left","type":"","x":"2300","y":"360"})",
                         R"({"buttons":"left","type":"","x":"799","y":"200"})",
                         R"({"buttons":"left","type":"up","x":"0","y":"0"})",
                     }));
  // A new press forgets the windows; a hidden window (no frame) keeps the drag in this window, and says why.
  frame.reset();
  input().onPointDownImage(at(100, 200, 1));
  EXPECT_TRUE(input().remoteWindowCoords().empty());
  input().onPointMoveImage(at(110, 200, 1));
  settle();
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(input().windowRect().has_value());
  EXPECT_TRUE(input().remoteWindowCoords().empty());
  EXPECT_TRUE(logged("Failed to get frame of window 7, it may be hidden"));
}

}  // namespace
}  // namespace velmora::ui::models
