// The custom image quality control on the manual clock: the starting values and their fallbacks, the "More" range
// (a stored 150 starts with it on; turning it off narrows to 100 and stores "100.0" a second later), read-only
// sliders without a setter, and a value inside its pause that still reaches its setter as the control ends. Then
// the binding against the stand-in core: a fixed frame rate cannot be moved and nothing is written for it.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QSlider>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"
#include "velmora/ui/common/options.hpp"
#include "velmora/ui/common/setting_widgets/custom_image_quality.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::common::setting_widgets {
namespace {

using namespace std::chrono_literals;

// Drives the control through its two sliders and "More" box and checks what reaches the setters,
// after first pinning the plain number rules it starts from. Time moves only when a test calls
// advance on the scheduler, so the one-second pause can be checked to the millisecond. The Settled
// record collects delivered values through the callbacks that spec_for installs. The last test
// replaces those callbacks with a real binding, so a slider move travels through the pause and a
// spawned task to a stored option.
TEST(CustomImageQualityRules, StoredNumbersAndStartingValuesFallBackAsStated) {
  EXPECT_EQ(parse_stored_number("55.0"), 55.0);
  EXPECT_EQ(parse_stored_number("150"), 150.0);
  for (const char* bad : {"", "abc", "55.0x", " 55", "nan", "inf"}) EXPECT_FALSE(parse_stored_number(bad)) << bad;
  EXPECT_EQ(settled_number_text(55), "55.0");
  EXPECT_EQ(settled_number_text(2000), "2000.0");
  // Out of range means the default 50, not the nearest bound: 5000 with more on gives 50 rather
  // than 2000, and 150 with more off gives 50 rather than 100. The bounds 10, 100 and 2000
  // themselves are kept.
  const struct {
    double quality;
    bool more;
    double start;
  } qualities[] = {{150, true, 150}, {5000, true, 50}, {150, false, 50}, {9.9, true, 50}, {10, false, 10},
                   {100, false, 100}, {2000, true, 2000}};
  for (const auto& c : qualities) EXPECT_EQ(starting_quality(c.quality, c.more), c.start) << c.quality << c.more;
  // Both ends count as in range: 5 and 120 stay, while 4.9 and 121 become 30.
  for (const auto& [fps, start] : std::vector<std::pair<double, double>>{{4.9, 30}, {5, 5}, {120, 120}, {121, 30}}) {
    EXPECT_EQ(starting_fps(fps), start) << fps;
  }
}

// Values in the order the setters received them, so a test sees duplicates as well as the last
// value.
struct Settled {
  std::vector<double> quality, fps;
};

// The callbacks hold settled by reference, and the control may still call them while it is being
// destroyed. Declare the record before the control, so that it is destroyed after it.
CustomImageQualitySpec spec_for(Settled& settled, double quality, double fps) {
  CustomImageQualitySpec spec;
  spec.quality = quality;
  spec.fps = fps;
  spec.onQualitySettled = [&settled](double v) { settled.quality.push_back(v); };
  spec.onFpsSettled = [&settled](double v) { settled.fps.push_back(v); };
  return spec;
}

TEST(CustomImageQuality, MoreStartsOnAboveAHundredAndTurningItOffStoresAHundredAfterThePause) {
  velmora::testing_qt::qt_app();
  runtime::ManualScheduler scheduler;
  Settled settled;
  CustomImageQualityWidget control(&scheduler, spec_for(settled, 150, 60));
  ASSERT_NE(control.moreBox(), nullptr);
  EXPECT_TRUE(control.more());
  EXPECT_TRUE(control.moreBox()->isChecked());
  EXPECT_EQ(control.qualitySlider()->value(), 150);
  EXPECT_EQ(control.qualitySlider()->maximum(), 2000);
  EXPECT_EQ(control.fpsSlider()->value(), 60);
  // Narrowing the range pulls the slider from 150 to 100, and that change starts the pause checked
  // below.
  control.moreBox()->setChecked(false);
  EXPECT_EQ(control.qualitySlider()->value(), 100);
  EXPECT_EQ(control.qualitySlider()->maximum(), 100);
  scheduler.advance(999ms);
  EXPECT_TRUE(settled.quality.empty());
  scheduler.advance(1ms);
  EXPECT_EQ(settled.quality, std::vector<double>{100});
  // Turning it on again leaves the quality: nothing to store.
  control.moreBox()->setChecked(true);
  scheduler.advance(2s);
  EXPECT_EQ(settled.quality.size(), 1u);
  // Moves settle once per pause; moving back to the settled value inside the pause still stores it.
  control.fpsSlider()->setValue(90);
  scheduler.advance(500ms);
  control.fpsSlider()->setValue(60);
  scheduler.advance(1s);
  EXPECT_EQ(settled.fps, std::vector<double>{60});
}

TEST(CustomImageQuality, WithoutASetterASliderCannotBeMovedAndMoreStillWorks) {
  velmora::testing_qt::qt_app();
  runtime::ManualScheduler scheduler;
  CustomImageQualitySpec spec;
  // The starting value is decided before "More" is: 5000 falls back to 50, which is not above 100,
  // so the box starts off.
  spec.quality = 5000;  // outside the wider range: 50
  spec.fps = 30;
  spec.showFps = false;
  CustomImageQualityWidget control(&scheduler, std::move(spec));
  EXPECT_EQ(control.fpsSlider(), nullptr) << "no frame-rate row";
  EXPECT_FALSE(control.qualitySlider()->isEnabled());
  EXPECT_EQ(control.qualitySlider()->value(), 50);
  EXPECT_FALSE(control.more());
  control.moreBox()->setChecked(true);
  EXPECT_EQ(control.qualitySlider()->maximum(), 2000);
  // Runs past the pause with no setter present; the test passes if nothing fails on the way.
  scheduler.advance(2s);
}

TEST(CustomImageQuality, AValueInsideItsPauseReachesItsSetterAsTheControlEnds) {
  velmora::testing_qt::qt_app();
  runtime::ManualScheduler scheduler;
  Settled settled;
  // Held by pointer so that the test can end the control 300 ms into the pause.
  auto control = std::make_unique<CustomImageQualityWidget>(&scheduler, spec_for(settled, 50, 30));
  control->qualitySlider()->setValue(70);
  control->fpsSlider()->setValue(45);
  scheduler.advance(300ms);
  control.reset();
  EXPECT_EQ(settled.quality, std::vector<double>{70});
  EXPECT_EQ(settled.fps, std::vector<double>{45});
  // A timer left behind by the ended control would fire here and deliver 70 a second time.
  scheduler.advance(2s);
  EXPECT_EQ(settled.quality.size(), 1u) << "once";
}

// Base order matters: WithQtApp is constructed before CoreFixture and destroyed after it.
class ImageQualityBindingTest : public testing_qt::WithQtApp, public bridge::testing::CoreFixture {};

TEST_F(ImageQualityBindingTest, AFixedFrameRateCannotBeMovedAndTheQualityIsStoredAsADecimalText) {
  backdoor->parlane_test_fix_option("custom-fps", "24");
  auto set = impl->mainSetUserDefaultOption("custom_image_quality", "not a number");
  ASSERT_TRUE(await(set));
  CommonHelpers helpers([this] { return impl.get(); }, nullptr, nullptr, nullptr);
  runtime::TaskSet tasks;
  ImageQualityBinding binding;
  binding.core = [this] { return impl.get(); };
  binding.common = &helpers;
  binding.scheduler = &scheduler;
  // The task set keeps the spawned writes, so it is declared before the control that starts them.
  binding.spawn = [&tasks](runtime::Task<void> task) { tasks.add(std::move(task)); };
  std::unique_ptr<CustomImageQualityWidget> control(custom_image_quality_setting(binding));
  EXPECT_EQ(control->qualitySlider()->value(), 50) << "a stored text that is no number";
  EXPECT_FALSE(control->fpsSlider()->isEnabled());
  EXPECT_TRUE(control->qualitySlider()->isEnabled());
  // The setup above wrote the same kind of option; without clearing the log it would be counted
  // below.
  backdoor->parlane_test_clear_call_log();
  control->qualitySlider()->setValue(65);
  // Being disabled stops user input only; QSlider still accepts setValue. The single write
  // expected below shows that even a move made in code stores no frame rate.
  control->fpsSlider()->setValue(60);
  scheduler.advance(1s);
  settle();
  const nlohmann::json writes = backdoor->calls_of("main_set_user_default_option");
  ASSERT_EQ(writes.size(), 1u) << writes.dump();
  EXPECT_EQ(impl->mainGetUserDefaultOption("custom_image_quality").value_or(""), "65.0");
  control.reset();
}

}  // namespace
}  // namespace velmora::ui::common::setting_widgets
