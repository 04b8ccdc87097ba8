// The custom-scale control: the track's two halves and the snap to 100 %, and the control against the stand-in
// core's session options on the manual clock (the stored percentage shown, a change stored after its quiet time and
// only the last of a burst, a first choice of 100 % after a stored other value not dropped, a change still waiting
// when the menu closes applied rather than lost).

#include <gtest/gtest.h>

#include <cmath>

#include "session_test_support.hpp"
#include "velmora/ui/common/widgets/custom_scale_base.hpp"

namespace velmora::ui::common::widgets {
namespace {

TEST(CustomScaleTrack, PositionsAndPercentagesMapBothWaysWithTheSnapAtTheThird) {
  struct Case {
    double position;
    int percent;
  };
  const Case to_percent[] = {{-0.5, 5}, {0.0, 5}, {1.0 / 6.0, 53}, {1.0 / 3.0, 100}, {2.0 / 3.0, 550},
                             {1.0, 1000}, {1.5, 1000}, {std::nan(""), 5}};
  for (const Case& c : to_percent) EXPECT_EQ(mapPosToPercent(c.position), c.percent) << c.position;
  const Case to_position[] = {{0.0, 5}, {0.0, 1}, {1.0 / 3.0, 100}, {2.0 / 3.0, 550}, {1.0, 1000}, {1.0, 4000}};
  for (const Case& c : to_position) EXPECT_DOUBLE_EQ(mapPercentToPos(c.percent), c.position) << c.percent;
  // 335 of the slider's 995 steps lies within the snap distance: exactly a third, exactly 100 %.
  EXPECT_EQ(snapNormalizedPos(335.0 / 995.0), 1.0 / 3.0);
  EXPECT_EQ(mapPosToPercent(snapNormalizedPos(335.0 / 995.0)), 100);
  EXPECT_EQ(snapNormalizedPos(1.0 / 3.0 + 0.0061), 1.0 / 3.0 + 0.0061);
  EXPECT_EQ(snapNormalizedPos(1.7), 1.0);
  EXPECT_EQ(snapNormalizedPos(-0.2), 0.0);
  // Every percentage survives the round trip through its position.
  for (int p = 5; p <= 1000; ++p) ASSERT_EQ(mapPosToPercent(mapPercentToPos(p)), p) << p;
}

class CustomScaleControlsTest : public models::testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    start("123456789");
  }
  void store(const std::string& text) {
    runtime::Task<void> storing = [](bridge::ParlaneImpl& core, bridge::SessionId id, std::string v) -> runtime::Task<void> {
      bridge::CoreFuture<void> set = core.sessionSetUiOption(id, "custom_scale_percent", v);
      (void)co_await std::move(set);
    }(*impl, ffi->sessionId(), text);
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, storing));
  }
  std::string text(bridge::CoreFuture<std::optional<std::string>> asking) {
    runtime::Task<std::optional<std::string>> reading =
        [](bridge::CoreFuture<std::optional<std::string>> f) -> runtime::Task<std::optional<std::string>> {
      bridge::CoreResult<std::optional<std::string>> r = co_await std::move(f);
      co_return r ? *r : std::nullopt;
    }(std::move(asking));
    return await(reading).value_or("<none>");
  }
  std::string stored() { return text(impl->sessionGetUiOption(ffi->sessionId(), "custom_scale_percent")); }
  std::unique_ptr<CustomScaleControls> loaded() {
    auto controls = std::make_unique<CustomScaleControls>(ffi, [this](int p) { heard.push_back(p); });
    runtime::Task<void> loading = controls->load();
    EXPECT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, loading));
    return controls;
  }
  std::vector<int> heard;
};

TEST_F(CustomScaleControlsTest, TheStoredPercentageIsShownAndAnUnreadableOneIsHundred) {
  struct Case {
    const char* stored;
    int shown;
  };
  for (const Case& c : {Case{"250", 250}, Case{"abc", 100}, Case{"3", 5}, Case{"5000", 1000}}) {
    store(c.stored);
    auto controls = loaded();
    EXPECT_EQ(controls->percent(), c.shown) << c.stored;
    EXPECT_DOUBLE_EQ(controls->position(), mapPercentToPos(c.shown)) << c.stored;
  }
}

TEST_F(CustomScaleControlsTest, OnlyTheLastChangeOfABurstIsStoredAndTheStyleBecomesCustom) {
  store("250");
  auto controls = loaded();
  backdoor->parlane_test_clear_call_log();
  controls->onSliderChanged(0.5);
  drive(100);
  controls->onSliderChanged(0.6);
  drive(250);
  EXPECT_EQ(stored(), "250") << "stored before the quiet time had passed";
  drive(100);
  EXPECT_EQ(stored(), std::to_string(mapPosToPercent(0.6)));
  EXPECT_EQ(calls("session_set_ui_option"), 1u);
  EXPECT_EQ(text(impl->sessionGetViewStyle(ffi->sessionId())), "custom");
  // Each shown change was heard, then the applied value once more.
  EXPECT_EQ(heard, (std::vector<int>{mapPosToPercent(0.5), mapPosToPercent(0.6), mapPosToPercent(0.6)}));
  // The same position again is no change at all.
  heard.clear();
  controls->onSliderChanged(0.6);
  drive(400);
  EXPECT_TRUE(heard.empty());
}

TEST_F(CustomScaleControlsTest, AFirstChoiceOfHundredAfterAnotherStoredValueIsApplied) {
  store("250");
  auto controls = loaded();
  controls->onSliderChanged(1.0 / 3.0 + 0.004);  // snaps to 100 %
  EXPECT_EQ(controls->percent(), 100);
  drive(400);
  EXPECT_EQ(stored(), "100");
}

TEST_F(CustomScaleControlsTest, TheButtonsStopAtTheEndsAndStillReport) {
  store("5");
  auto controls = loaded();
  controls->nudgeScale(-1);
  EXPECT_EQ(controls->percent(), 5);
  EXPECT_EQ(heard, std::vector<int>{5});
  store("1000");
  controls = loaded();
  heard.clear();
  controls->nudgeScale(1);
  EXPECT_EQ(controls->percent(), 1000);
  EXPECT_EQ(heard, std::vector<int>{1000});
  controls->nudgeScale(-1);
  drive(400);
  EXPECT_EQ(stored(), "999");
}

TEST_F(CustomScaleControlsTest, AChangeStillWaitingWhenTheMenuClosesIsApplied) {
  store("100");
  auto controls = loaded();
  controls->onSliderChanged(0.9);
  drive(100);
  controls.reset();
  settle();
  EXPECT_EQ(stored(), std::to_string(mapPosToPercent(0.9)));
}

}  // namespace
}  // namespace velmora::ui::common::widgets
