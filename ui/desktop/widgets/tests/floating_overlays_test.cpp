// The floating panels' rules on the manual clock: positions read and written as the local option keeps them, one
// write after a burst of moves, panels pushed back inside, the keyboard rule, network health and the monitor rows.

#include <gtest/gtest.h>

#include "velmora/ui/desktop/widgets/floating_overlays.hpp"
#include "velmora/ui/models/network_health.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

TEST(DraggablePositions, StoredTextsAndTheDebouncedWrite) {
  EXPECT_EQ(DraggableKeyPosition::parse("120.0,480.5"), (Position{120.0, 480.5}));
  for (const char* bad : {"", "12", "1,2,3", "a,b", ",5", "nan,20", "10,-nan", "inf,0", "0,-inf", "1e999,5"}) {
    EXPECT_EQ(DraggableKeyPosition::parse(bad), kInvalidPosition) << bad;
  }
  // Written as decimal numbers that read back as themselves: a panel left at a fraction of a pixel comes back there.
  const struct {
    Position pos;
    const char* text;
  } written[] = {{{120.0, 480.5}, "120.0,480.5"}, {{120.25, -3}, "120.25,-3.0"}, {{0.1, 1.0 / 3}, "0.1,0.3333333333333333"}};
  for (const auto& w : written) {
    EXPECT_EQ(DraggableKeyPosition::format(w.pos), w.text);
    EXPECT_EQ(DraggableKeyPosition::parse(w.text), w.pos) << w.text;
  }
  runtime::ManualScheduler scheduler;
  std::map<std::string, std::string> options{{"draggablePositionChat", "10,20"}};
  int writes = 0;
  DraggableKeyPosition chat(scheduler, "draggablePositionChat", [&](const std::string& k) { return options[k]; },
                            [&](const std::string& k, const std::string& v) {
                              options[k] = v;
                              ++writes;
                            });
  chat.load();
  EXPECT_EQ(chat.pos(), (Position{10, 20}));
  for (int i = 0; i < 10; ++i) {
    chat.update(Position{10.0 + i, 20});
    scheduler.advance(std::chrono::milliseconds(40));
  }
  EXPECT_EQ(writes, 0);
  scheduler.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(writes, 1) << "ten steps within 500 ms write the option once";
  EXPECT_EQ(options["draggablePositionChat"], "19.0,20.0");
  // Shrinking the window pushes the panel back inside with 28 free at the bottom, stored once.
  chat.update(Position{900, 700});
  scheduler.advance(std::chrono::milliseconds(600));
  chat.tryAdjust(320, 400, 1, 1000, 800);
  EXPECT_EQ(chat.pos(), (Position{680, 372}));
  chat.tryAdjust(320, 400, 1, 1000, 800);
  scheduler.advance(std::chrono::milliseconds(600));
  EXPECT_EQ(writes, 3);
}

TEST(DraggablePositions, DragStepsStayInsideTheWindow) {
  EXPECT_EQ(drag_step({900, 10}, 200, 0, 320, 400, 1000, 800), (Position{680, 10})) << "right side on the edge";
  EXPECT_EQ(drag_step({10, 10}, -50, -50, 320, 400, 1000, 800), (Position{0, 0}));
}

TEST(KeyboardFollower, MovesUpWithTheKeyboardAndBackWhenItCloses) {
  KeyboardFollower follower;
  EXPECT_FALSE(follower.on_build(0, 500, 200, 800));
  EXPECT_FALSE(follower.on_build(300, 500, 200, 800)) << "the keyboard appears: remember y";
  EXPECT_EQ(follower.on_build(300, 500, 200, 800), std::optional<double>(300)) << "800 - (300 + 200)";
  EXPECT_EQ(follower.on_build(0, 300, 200, 800), std::optional<double>(500)) << "closed: back to where it was";
}

// The quality monitor's warning comes from the session quality model's record; its rules as the monitor shows them.
TEST(NetworkHealth, SlowAfterThreeSlowDelaysNormalAfterThreeFastStaleAfterEightSeconds) {
  models::VelmoraNetworkHealth health;
  const runtime::TimePoint t0{};
  EXPECT_FALSE(health.stale(t0)) << "neither a sample nor an observation yet";
  for (int i = 0; i < 2; ++i) health.observeDelay(700, t0);
  EXPECT_FALSE(health.slow());
  health.observeDelay(600, t0);
  EXPECT_TRUE(health.slow());
  EXPECT_EQ(health.warning(t0), std::optional<std::string>("网络较慢，画面可能延后。当前保持直连，不会转入中继。"));
  health.observeDelay(299, t0);
  health.observeDelay(100, t0);
  EXPECT_TRUE(health.slow());
  health.observeDelay(50, t0);
  EXPECT_FALSE(health.slow());
  EXPECT_FALSE(health.stale(t0 + std::chrono::milliseconds(7999)));
  EXPECT_EQ(health.warning(t0 + std::chrono::seconds(8)), std::optional<std::string>("连接无响应，等待恢复"));
}

TEST(QualityMonitor, Rows) {
  QualityFigures f;
  f.fps = "30";
  f.delay = "12";
  const auto rows = quality_rows(f, false, "", false);
  EXPECT_EQ(rows[2].value, "12ms");
  EXPECT_EQ(rows[0].value, "-");
  EXPECT_EQ(rows[3].value, "-kb");
  // The delay of an upstream peer: "-ms" without a delay, "0ms" while the frame rate reads as nothing but zeros and
  // spaces, else the delay.
  struct DelayCase {
    std::optional<std::string> fps, delay;
    const char* shown;
  };
  for (const DelayCase& c : {DelayCase{"30", "12", "12ms"}, DelayCase{" 0 0", "12", "0ms"}, DelayCase{"", "12", "0ms"},
                             DelayCase{"10", "12", "12ms"}, DelayCase{std::nullopt, "12", "12ms"},
                             DelayCase{"30", std::nullopt, "-ms"}, DelayCase{std::nullopt, std::nullopt, "-ms"}}) {
    QualityFigures figures;
    figures.fps = c.fps;
    figures.delay = c.delay;
    EXPECT_EQ(quality_rows(figures, false, "", false)[2].value, c.shown)
        << "fps " << c.fps.value_or("(none)") << ", delay " << c.delay.value_or("(none)");
  }
  f.fps = " 0 0";
  const auto product = quality_rows(f, true, "暂无数据", true);
  EXPECT_EQ(product[2].value, "暂无数据");
  EXPECT_EQ(product.back().value, "局域网直连");
}

TEST(BlockableOverlay, ListenersHearOnlyAChange) {
  BlockableOverlayState state;
  int heard = 0;
  auto sub = state.middleBlocked().listen([&](const bool&) { ++heard; });
  state.setMiddleBlocked(false);
  state.setMiddleBlocked(true);
  state.setMiddleBlocked(true);
  EXPECT_EQ(heard, 1);
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
