// The canvas of a session against the stand-in core: the view style the core keeps for the session gives the scale
// and the centred offset, a larger image follows the pointer, and the small decoders of its texts.

#include "velmora/ui/models/canvas_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "session_test_support.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/ui/models/canvas_coords.hpp"

namespace velmora::ui::models {
namespace {

using nlohmann::json;

const json kOneDisplay = json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"velmora_display_id", 5}}});

class CanvasModelTest : public testing::SessionFixture {
 protected:
  CanvasModel& canvas() { return ffi->canvasModel(); }
  void set_view_style(const std::string& style) {
    auto set = impl->sessionSetViewStyle(ffi->sessionId(), style);
    ASSERT_TRUE(await(set));
  }
  void refit() {
    auto fitting = canvas().updateViewStyle();
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, fitting));
  }
};

TEST_F(CanvasModelTest, TheViewStyleGivesTheScaleAndTheCentredOffset) {
  start("123456789");
  push(testing::peer_info_event(kOneDisplay, 0));
  drive(100);
  canvas().setArea(960, 720);
  struct Case {
    const char* style;
    double scale, x, y;
    bool overflow;
  } cases[] = {
      {"adaptive", 0.5, 0, 90, false},       // 960 / 1920 is the smaller fit
      {"original", 1.0, -480, -180, true},   // one remote pixel on one pixel
  };
  for (const auto& c : cases) {
    set_view_style(c.style);
    refit();
    EXPECT_DOUBLE_EQ(canvas().scale(), c.scale) << c.style;
    EXPECT_DOUBLE_EQ(canvas().x(), c.x) << c.style;
    EXPECT_DOUBLE_EQ(canvas().y(), c.y) << c.style;
    EXPECT_EQ(canvas().imageOverflow(), c.overflow) << c.style;
  }
  // Nothing changed: listeners are not told again.
  int told = 0;
  auto listening = canvas().listen([&] { ++told; });
  refit();
  EXPECT_EQ(told, 0);
  // The image larger than the area follows the pointer: at the area's top right corner the image's top right
  // corner shows.
  canvas().moveDesktopMouse(960, 0);
  EXPECT_DOUBLE_EQ(canvas().x(), -960);
  EXPECT_DOUBLE_EQ(canvas().y(), 0);
  canvas().clear();
  EXPECT_DOUBLE_EQ(canvas().scale(), 1);
  EXPECT_EQ(canvas().lastViewStyle(), ViewStyle());
}

// A resize that lands while a fit is asking the core (the window still being laid out when the first picture
// comes) is fitted too: the picture is centred in the area the view has at the end, not the one it had at the start.
TEST_F(CanvasModelTest, AnAreaChangedDuringAFitIsFittedAgain) {
  start("123456789");
  push(testing::peer_info_event(kOneDisplay, 0));
  drive(100);
  set_view_style("original");
  canvas().setArea(640, 360);
  bool resized = false;
  auto listening = canvas().listen([&] {
    if (!std::exchange(resized, true)) canvas().setArea(1300, 712);
  });
  refit();
  ASSERT_TRUE(resized);
  EXPECT_DOUBLE_EQ(canvas().scale(), 1.0);
  EXPECT_DOUBLE_EQ(canvas().x(), (1300 - 1920) / 2.0);
  EXPECT_DOUBLE_EQ(canvas().y(), (712 - 1080) / 2.0);
}

// With no view style kept by the core, the picture is placed only by centring it at the display origin (the first
// picture's step). A first picture that came before the view had an area (its page out of sight) is centred again
// once the view gets one; from then on a new area alone (no refit) leaves the offset to the pointer, as before.
TEST_F(CanvasModelTest, APictureCentredBeforeTheViewHadAnAreaIsCentredInTheFirstArea) {
  start("123456789");
  push(testing::peer_info_event(kOneDisplay, 0));
  drive(100);
  refit();  // the core keeps no view style: nothing is placed
  canvas().resetOffset();
  EXPECT_DOUBLE_EQ(canvas().x(), -960);
  EXPECT_DOUBLE_EQ(canvas().y(), -540);
  int told = 0;
  auto listening = canvas().listen([&] { ++told; });
  canvas().setArea(1300, 712);
  EXPECT_DOUBLE_EQ(canvas().x(), (1300 - 1920) / 2.0);
  EXPECT_DOUBLE_EQ(canvas().y(), (712 - 1080) / 2.0);
  EXPECT_EQ(told, 1);
  canvas().moveDesktopMouse(1300, 0);
  const double x = canvas().x();
  const double y = canvas().y();
  canvas().setArea(1400, 800);
  EXPECT_DOUBLE_EQ(canvas().x(), x);
  EXPECT_DOUBLE_EQ(canvas().y(), y);
  // Centred for an area of no width (a view laid out as a line) counts as no area too.
  canvas().setArea(0, 800);
  canvas().resetOffset();
  canvas().setArea(1300, 712);
  EXPECT_DOUBLE_EQ(canvas().x(), (1300 - 1920) / 2.0);
  EXPECT_DOUBLE_EQ(canvas().y(), (712 - 1080) / 2.0);
}

// Without a view style kept by the core the scale stays 1, but a picture centred for one area and display size is
// centred again by a refit that finds another: the view laid out anew, or the peer's displays, which a first peer
// information takes only after it centred the picture for the default 1080 x 720 display. A refit that finds both as
// they were leaves the offset where the pointer put it.
TEST_F(CanvasModelTest, WithoutAViewStyleARefitCentresThePictureForItsNewAreaOrDisplay) {
  start("123456789");
  canvas().setArea(200, 72);
  canvas().resetOffset();
  ASSERT_DOUBLE_EQ(canvas().x(), (200 - 1080) / 2.0);
  struct Step {
    const char* what;
    std::function<void()> change;
    double x, y;
    bool overflow;
  } steps[] = {
      {"the peer's displays", [&] { push(testing::peer_info_event(testing::kTwoDisplays, 0)); },
       (200 - 1920) / 2.0, (72 - 1080) / 2.0, true},
      {"a new area",
       [&] {
         canvas().setArea(1000, 772);
         refit();
       },
       (1000 - 1920) / 2.0, (772 - 1080) / 2.0, true},
      {"another display", [&] { ffi->ffiModel().switchToNewDisplay(1, sid(), "123456789", false); },
       (1000 - 1280) / 2.0, (772 - 1024) / 2.0, true},
      {"an area the display fits in",
       [&] {
         canvas().setArea(1400, 1100);
         refit();
       },
       (1400 - 1280) / 2.0, (1100 - 1024) / 2.0, false},
  };
  for (const Step& step : steps) {
    step.change();
    drive(100);
    EXPECT_DOUBLE_EQ(canvas().x(), step.x) << step.what;
    EXPECT_DOUBLE_EQ(canvas().y(), step.y) << step.what;
    EXPECT_EQ(canvas().imageOverflow(), step.overflow) << step.what;
    EXPECT_DOUBLE_EQ(canvas().scale(), 1) << step.what;
  }
  EXPECT_EQ(canvas().lastViewStyle(), ViewStyle());
  // Nothing changed: the offset the pointer gave an overflowing picture stays, and listeners are not told.
  canvas().setArea(1000, 772);
  refit();
  canvas().moveDesktopMouse(1000, 0);
  const double followed = canvas().x();
  ASSERT_NE(followed, (1000 - 1280) / 2.0);
  int told = 0;
  auto listening = canvas().listen([&] { ++told; });
  refit();
  EXPECT_DOUBLE_EQ(canvas().x(), followed);
  EXPECT_EQ(told, 0);
}

TEST_F(CanvasModelTest, ACustomScaleComesFromTheSessionsOption) {
  start("123456789");
  push(testing::peer_info_event(kOneDisplay, 0));
  drive(100);
  canvas().setArea(1000, 1000);
  auto option = impl->sessionSetUiOption(ffi->sessionId(), "custom_scale_percent", "25");
  ASSERT_TRUE(await(option));
  set_view_style("custom");
  refit();
  EXPECT_DOUBLE_EQ(canvas().scale(), 0.25);
  EXPECT_DOUBLE_EQ(canvas().x(), (1000 - 1920 * 0.25) / 2);
}

TEST_F(CanvasModelTest, ADisplayUpdateSendsThePointerPositionAgainOnlyWhenItMovesTheCursor) {
  start("123456789");
  set_view_style("original");
  canvas().setArea(960, 720);
  int refreshed = 0;
  canvas().refreshMousePos = [&] { ++refreshed; };
  // The peer information shows its display: the canvas refits, the remote pointer stays where it is.
  push(testing::peer_info_event(testing::kTwoDisplays, 0));
  drive(100);
  ASSERT_EQ(ffi->ffiModel().lastDisplaysRect->width, 1920);
  EXPECT_EQ(refreshed, 0);
  // A switch that moves the cursor to the new display sends the pointer's position again.
  ffi->ffiModel().switchToNewDisplay(1, sid(), "123456789", /*updateCursorPos=*/true);
  drive(100);
  ASSERT_EQ(ffi->ffiModel().lastDisplaysRect->width, 1280);
  EXPECT_EQ(refreshed, 1);
}

// A scroll view of the page: `content` pixels long in a `viewport` pixels long window onto it.
class FakeScrollView final : public ScrollView {
 public:
  FakeScrollView(double content, double viewport) : content_(content), viewport_(viewport) {}
  double offset() const override { return offset_; }
  double maxExtent() const override { return std::max(content_ - viewport_, 0.0); }
  double viewportExtent() const override { return viewport_; }
  void jumpTo(double offset) override {
    offset_ = offset;
    ++jumps;
  }
  int jumps = 0;

 private:
  double content_;
  double viewport_;
  double offset_ = 0;
};

class EdgeScrolling : public CanvasModelTest {
 protected:
  // A 1000 x 600 canvas showing a 2000 x 1600 image through scroll views, scrolled to (500, 300).
  void SetUp() override {
    CanvasModelTest::SetUp();
    start("123456789");
    canvas().setArea(1000, 600);
    canvas().setScrollViews(&horizontal, &vertical);
    horizontal.jumpTo(500);
    vertical.jumpTo(300);
    context.window.bumpMouse = [this](int64_t dx, int64_t dy) -> runtime::Task<bool> {
      bumps.push_back({dx, dy});
      co_return bump_answer;
    };
  }
  void move(double x, double y) {
    auto moving = canvas().edgeScrollMouse(x, y);
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, moving));
  }
  FakeScrollView horizontal{2000, 1000};
  FakeScrollView vertical{1600, 600};
  std::vector<std::pair<int64_t, int64_t>> bumps;
  bool bump_answer = true;
};

TEST_F(EdgeScrolling, ScrollsOnlyAfterThePointerWasInTheInnerArea) {
  canvas().initializeEdgeScrollFallback();
  move(30, 300);
  EXPECT_TRUE(bumps.empty()) << "inactive until the pointer enters";
  canvas().rearmEdgeScroll();
  move(30, 300);
  EXPECT_EQ(canvas().edgeScrollState(), EdgeScrollState::armed) << "entered at the edge: still waiting";
  EXPECT_TRUE(bumps.empty());
  move(500, 300);
  EXPECT_EQ(canvas().edgeScrollState(), EdgeScrollState::active);
  EXPECT_TRUE(bumps.empty()) << "the inner area scrolls nothing";

  struct Case {
    double x, y;
    std::pair<int64_t, int64_t> bump;
    double dx, dy;
    const char* what;
  } cases[] = {
      {30, 300, {71, 0}, -70, 0, "70 into the left zone: pushed back 70.5, rounded away from zero"},
      {950, 300, {-51, 0}, 50, 0, "50 into the right zone (x >= width - t)"},
      {900.5, 560.5, {-1, -61}, 0.5, 60.5, "half a pixel past the right and 60.5 past the bottom inner edge"},
      {900, 300, {0, 0}, 0, 0, "on the right inner edge: in the zone by nothing"},
  };
  for (const auto& c : cases) {
    bumps.clear();
    horizontal.jumpTo(500);
    vertical.jumpTo(300);
    move(c.x, c.y);
    if (c.dx == 0 && c.dy == 0) {
      EXPECT_TRUE(bumps.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(bumps.size(), 1u) << c.what;
    EXPECT_EQ(bumps[0], c.bump) << c.what;
    EXPECT_DOUBLE_EQ(horizontal.offset(), 500 + c.dx) << c.what;
    EXPECT_DOUBLE_EQ(vertical.offset(), 300 + c.dy) << c.what;
    EXPECT_DOUBLE_EQ(canvas().scrollX(), horizontal.offset() / horizontal.maxExtent()) << c.what;
    EXPECT_DOUBLE_EQ(canvas().scrollY(), vertical.offset() / vertical.maxExtent()) << c.what;
  }
  EXPECT_TRUE(canvas().bumpMouseUsable());
}

TEST_F(EdgeScrolling, TheOvershootIsClampedToTheScrollRange) {
  canvas().rearmEdgeScroll();
  move(500, 300);
  horizontal.jumpTo(20);
  move(30, 300);
  ASSERT_EQ(bumps.size(), 1u);
  EXPECT_EQ(bumps[0], (std::pair<int64_t, int64_t>{21, 0})) << "only the 20 pixels left to scroll";
  EXPECT_DOUBLE_EQ(horizontal.offset(), 0);
  bumps.clear();
  move(30, 300);
  EXPECT_TRUE(bumps.empty()) << "at the start nothing is left: nothing is pushed";
  // Leaving the view disables it until the pointer enters again.
  canvas().disableEdgeScroll();
  vertical.jumpTo(300);
  move(500, 590);
  EXPECT_TRUE(bumps.empty());
}

TEST_F(EdgeScrolling, AFailedBumpSwitchesToTheFrameTickerForGood) {
  bump_answer = false;
  canvas().initializeEdgeScrollFallback();
  canvas().rearmEdgeScroll();
  move(500, 300);
  move(30, 300);  // 70 to the left
  ASSERT_EQ(bumps.size(), 1u);
  EXPECT_FALSE(canvas().bumpMouseUsable());
  ASSERT_NE(canvas().edgeScrollFallback(), nullptr);
  EXPECT_TRUE(canvas().edgeScrollFallback()->running());
  EXPECT_DOUBLE_EQ(horizontal.offset(), 500) << "nothing scrolls before the ticker's frames";
  scheduler.advance(EdgeScrollFallbackState::kFrame);
  EXPECT_DOUBLE_EQ(horizontal.offset(), 500) << "the first frame only records the time";
  scheduler.advance(EdgeScrollFallbackState::kFrame);
  // 16 ms of a 16.67 ms frame: a tenth of the overshoot times 0.96.
  EXPECT_NEAR(horizontal.offset(), 500 - 70 * 16 * 0.1 / 16.666666666666668, 1e-9);
  // Later edge moves go straight to the ticker and replace its vector.
  bump_answer = true;
  move(960, 300);
  EXPECT_EQ(bumps.size(), 1u) << "no bump after a failed one";
  EXPECT_DOUBLE_EQ(canvas().edgeScrollFallback()->scrollVector[0], 60);
  const double at = horizontal.offset();
  scheduler.advance(EdgeScrollFallbackState::kFrame * 2);
  EXPECT_NEAR(horizontal.offset(), at + 2 * 60 * 16 * 0.1 / 16.666666666666668, 1e-9);
  // Back in the inner area the ticker stops.
  move(500, 300);
  EXPECT_FALSE(canvas().edgeScrollFallback()->running());
  const double stopped = horizontal.offset();
  scheduler.advance(EdgeScrollFallbackState::kFrame * 4);
  EXPECT_DOUBLE_EQ(horizontal.offset(), stopped);
  // A window without a way to move the pointer uses the ticker from the start.
  canvas().disableEdgeScroll();
  EXPECT_FALSE(canvas().edgeScrollFallback()->running());
}

TEST_F(EdgeScrolling, ScrollFractionsFollowTheViews) {
  canvas().updateScrollPercent();
  EXPECT_DOUBLE_EQ(canvas().scrollX(), 500.0 / 2000);  // extent before / whole extent
  EXPECT_DOUBLE_EQ(canvas().scrollY(), 300.0 / 1600);
  canvas().setScrollPercent(std::numeric_limits<double>::infinity(), std::nan(""));
  EXPECT_EQ(canvas().scrollX(), 0);
  EXPECT_EQ(canvas().scrollY(), 0);
  const ScrollInfo info = canvas().getScrollInfo();
  EXPECT_EQ(info.offsets, (std::array<double, 2>{500, 300}));
  EXPECT_EQ(info.maxExtents, (std::array<double, 2>{1000, 1000}));
  canvas().performEdgeScroll({-800, 5000});
  EXPECT_DOUBLE_EQ(horizontal.offset(), 0);
  EXPECT_DOUBLE_EQ(vertical.offset(), 1000);
  EXPECT_DOUBLE_EQ(canvas().scrollY(), 1);
  canvas().setScrollViews(nullptr, &vertical);
  canvas().updateScrollPercent();
  EXPECT_EQ(canvas().scrollX(), 0) << "an axis without a view";
  EXPECT_EQ(canvas().getScrollInfo().maxExtents[0], 0);
}

TEST_F(EdgeScrolling, AScrollingStyleRereadsThePositionAfterAnOriginalOrCustomFit) {
  push(testing::peer_info_event(kOneDisplay, 0));
  drive(100);
  auto scroll = impl->sessionSetScrollStyle(ffi->sessionId(), "scrollbar");
  ASSERT_TRUE(await(scroll));
  auto reading = canvas().updateScrollStyle();
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, reading));
  EXPECT_EQ(canvas().scrollStyle(), ScrollStyle::scrollbar);
  EXPECT_DOUBLE_EQ(canvas().scrollX(), 0.25) << "read from the views";
  for (const char* style : {"adaptive", "original"}) {
    canvas().setScrollPercent(0.5, 0.5);
    auto trying = canvas().tryUpdateScrollStyle(std::chrono::milliseconds(300), std::string(style));
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, trying));
    if (std::string(style) == "adaptive") {
      EXPECT_DOUBLE_EQ(canvas().scrollX(), 0.5) << "a fitting style keeps the position";
      continue;
    }
    EXPECT_DOUBLE_EQ(canvas().scrollX(), 0) << "reset at once";
    scheduler.advance(std::chrono::milliseconds(299));
    EXPECT_DOUBLE_EQ(canvas().scrollX(), 0);
    scheduler.advance(std::chrono::milliseconds(1));
    scheduler.run_pending();
    EXPECT_DOUBLE_EQ(canvas().scrollX(), 0.25) << "read again after the delay and the next frame";
  }
}

TEST_F(EdgeScrolling, ASyncedDisplayListRereadsTheScrollPositionAfterItsDelay) {
  push(testing::peer_info_event(kOneDisplay, 0));
  drive(100);
  auto scroll = impl->sessionSetScrollStyle(ffi->sessionId(), "scrollbar");
  ASSERT_TRUE(await(scroll));
  auto reading = canvas().updateScrollStyle();
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, reading));
  auto view = impl->sessionSetViewStyle(ffi->sessionId(), "original");
  ASSERT_TRUE(await(view));
  canvas().setScrollPercent(0.5, 0.5);
  push({{"name", "sync_peer_info"}, {"displays", kOneDisplay.dump()}});
  drive(250);
  EXPECT_DOUBLE_EQ(canvas().scrollX(), 0) << "the original style starts from the top left";
  drive(150);
  EXPECT_DOUBLE_EQ(canvas().scrollX(), 0.25) << "read from the views 300 ms later";
  EXPECT_DOUBLE_EQ(canvas().scrollY(), 300.0 / 1600);
}

TEST_F(CanvasModelTest, PointerMovesShowTheLocalCursorWhileTheSessionTakesInput) {
  start("123456789");
  RemoteCursorMovedState::init(registry, "123456789", true);
  auto moved = [&] { return RemoteCursorMovedState::find(registry, "123456789")->get(); };
  ffi->ffiModel().setPermissions({{"keyboard", false}});
  canvas().updateLocalCursor();
  EXPECT_TRUE(moved()) << "without keyboard permission";
  ffi->ffiModel().setPermissions({});
  ffi->ffiModel().viewOnly = true;
  canvas().updateLocalCursor();
  EXPECT_TRUE(moved()) << "view only";
  canvas().activateLocalCursor();
  EXPECT_FALSE(moved()) << "the first image shows it whatever the session";
  RemoteCursorMovedState::set(registry, "123456789", true);
  ffi->ffiModel().viewOnly = false;
  canvas().updateLocalCursor();
  EXPECT_FALSE(moved());
  RemoteCursorMovedState::remove(registry, "123456789");
  canvas().updateLocalCursor();  // a missing state is ignored
}

TEST(CanvasCoordinates, JsonFormsReadByPython) {
  RemoteWindowCoords coords;
  coords.windowRect = EdgeRect{10, 20, 1290, 740};
  coords.canvas = CanvasCoords{-12.5, 30, 0.5, 0.25, 0, ScrollStyle::scrolledge, 1278, 690};
  coords.cursor = CursorCoords{1921, 1};
  coords.remoteRect = EdgeRect{1920, 0, 3840, 1080};
  const std::string text = coords.toJson().dump();
  auto python = velmora::testing::run_python(
      "import json, sys\n"
      "d = json.loads(sys.stdin.read())\n"
      "def walk(v):\n"
      "  if isinstance(v, dict): return [(k, walk(x)) for k, x in v.items()]\n"
      "  return repr(v)\n"
      "print(walk(d))\n",
      {}, text);
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(python.out,
            "[('canvas', [('x', '-12.5'), ('y', '30.0'), ('scale', '0.5'), ('scrollX', '0.25'), ('scrollY', '0.0'), "
            "('scrollStyle', \"'scrolledge'\"), ('size', [('w', '1278.0'), ('h', '690.0')])]), "
            "('cursor', [('offset_x', '1921.0'), ('offset_y', '1.0')]), "
            "('windowRect', [('l', '10.0'), ('t', '20.0'), ('w', '1280.0'), ('h', '720.0')]), "
            "('remoteRect', [('l', '1920.0'), ('t', '0.0'), ('w', '1920.0'), ('h', '1080.0')])]\n");
  // What Python writes back reads as the same record.
  auto echoed = velmora::testing::run_python("import json, sys\nprint(json.dumps(json.loads(sys.stdin.read())))\n",
                                             {}, text);
  ASSERT_EQ(echoed.exit_code, 0) << echoed.err;
  auto read = RemoteWindowCoords::parse(echoed.out);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->windowRect, coords.windowRect);
  EXPECT_EQ(read->canvas, coords.canvas);
  EXPECT_EQ(read->cursor, coords.cursor);
  EXPECT_EQ(read->remoteRect, coords.remoteRect);
  EXPECT_EQ(read->relativeOffsetX, 0);
}

TEST(CanvasCoordinates, ReadingChecksEveryMember) {
  const Json good = Json::parse(
      R"({"x": 1.0, "y": 2.0, "scale": 1.0, "scrollX": 0.0, "scrollY": 0.0, "scrollStyle": "scrollbar",
          "size": {"w": 10.0, "h": 20.0}})");
  ASSERT_TRUE(CanvasCoords::fromJson(good));
  EXPECT_EQ(CanvasCoords::fromJson(good)->scrollStyle, ScrollStyle::scrollbar);
  struct Case {
    const char* key;
    Json value;
    bool reads;
    const char* what;
  } cases[] = {
      {"x", 1, false, "an integer is not a real number"},
      {"scale", "1.0", false, "a text"},
      {"scrollStyle", "sideways", true, "an unknown style reads as scrollauto"},
      {"scrollStyle", 3, true, "a style that is no text too"},
      {"size", Json::array({10.0, 20.0}), false, "a size that is no object"},
  };
  for (const auto& c : cases) {
    Json changed = good;
    changed[c.key] = c.value;
    auto read = CanvasCoords::fromJson(changed);
    EXPECT_EQ(read.has_value(), c.reads) << c.what;
    if (read && std::string(c.key) == "scrollStyle") {
      EXPECT_EQ(read->scrollStyle, ScrollStyle::scrollauto) << c.what;
    }
  }
  Json missing = good;
  missing.erase("scrollY");
  EXPECT_FALSE(CanvasCoords::fromJson(missing));
  EXPECT_FALSE(CursorCoords::fromJson(Json::parse(R"({"offset_x": 1.0})")));
  EXPECT_FALSE(CursorCoords::fromJson(Json::parse(R"({"offset_x": 1.0, "offset_y": 2})")));
  EXPECT_FALSE(RemoteWindowCoords::parse("not json"));
  EXPECT_FALSE(RemoteWindowCoords::parse(R"({"windowRect": [], "canvas": {}, "cursor": {}, "remoteRect": {}})"));
}

TEST(CanvasTexts, ScrollStylesAndCustomScalePercents) {
  EXPECT_EQ(*scrollStyleFromString("scrollbar"), ScrollStyle::scrollbar);
  EXPECT_EQ(*scrollStyleFromString("scrolledge"), ScrollStyle::scrolledge);
  EXPECT_EQ(*scrollStyleFromString("scrollauto"), ScrollStyle::scrollauto);
  auto unknown = scrollStyleFromString("ScrollBar");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown ScrollStyle string value: 'ScrollBar'");

  struct Case {
    std::optional<std::string> text;
    int percent;
  } cases[] = {{std::nullopt, 100}, {"", 100}, {"150", 150}, {"4", 5}, {"1001", 1000},
               {"-20", 5},          {"12x", 100}, {" 50", 100}, {"99999999999999999999", 100}};
  for (const auto& c : cases) EXPECT_EQ(parseCustomScalePercent(c.text), c.percent) << c.text.value_or("<none>");
  EXPECT_DOUBLE_EQ(percentToScale(250), 2.5);

  ViewStyle adaptive{"adaptive", 800, 600, 1600, 900};
  EXPECT_DOUBLE_EQ(adaptive.scale(), 0.5);
  ViewStyle zero{"adaptive", 800, 600, 0, 900};
  EXPECT_DOUBLE_EQ(zero.scale(), 1.0);
  EXPECT_EQ((ViewStyle{"adaptive", 800.004, 600, 1600, 900}), adaptive) << "equal to a hundredth of a pixel";
  EXPECT_NE((ViewStyle{"adaptive", 800.01, 600, 1600, 900}), adaptive);
}

}  // namespace
}  // namespace velmora::ui::models
