// The product's image quality and trackpad speed contents as dialog descriptions: a value outside the slider's
// range sits at its end while its text tells the value, the frame-rate control only when offered, and the action
// rows disabled while busy.

#include <gtest/gtest.h>

#include <limits>

#include "velmora/ui/common/velmora_session_panels.hpp"

namespace velmora::ui::common {
namespace {

// Only the direct children are searched, in their order, so a slider nested in another row would
// not be counted. A content that is not a FlexNode makes std::get throw, which fails the test.
std::vector<const SliderNode*> sliders(const Node& content) {
  std::vector<const SliderNode*> found;
  for (const Node& child : std::get<FlexNode>(content.v).children) {
    if (const auto* s = std::get_if<SliderNode>(&child.v)) found.push_back(s);
  }
  return found;
}

TEST(VelmoraSessionPanels, SliderValuesAreClampedWhileTheirTextsTellTheValue) {
  struct Case {
    double bitrate, fps;
    double slider_bitrate, slider_fps;
    const char* bitrate_text;
    const char* fps_text;
  };
  // NaN compares false with every number, so a plain clamp would let it through; the last case
  // expects the lower end and a text of 0 instead.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The text rounds the given value, not the clamped one: 120.6 sits at 120 but reads "121 FPS",
  // and 2 sits at 5 but reads "2 FPS". Inside the range the slider keeps its fraction, so 55.5
  // stays 55.5 while its text reads "56%".
  for (const Case& c : {Case{7, 30, 10, 30, "7%", "30 FPS"}, Case{100.4, 120.6, 100, 120, "100%", "121 FPS"},
                        Case{55.5, 2, 55.5, 5, "56%", "2 FPS"}, Case{nan, nan, 10, 5, "0%", "0 FPS"}}) {
    VelmoraImageQualityContent values;
    values.bitrate = c.bitrate;
    values.frameRate = c.fps;
    values.showFrameRate = true;
    const auto found = sliders(velmoraImageQualityContent(values));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]->label, "码率强度");
    EXPECT_DOUBLE_EQ(found[0]->value, c.slider_bitrate) << c.bitrate;
    EXPECT_EQ(found[0]->value_text, c.bitrate_text);
    // 90 divisions from 10 to 100 make each step 1; the 115 below do the same from 5 to 120.
    EXPECT_EQ(found[0]->divisions, 90);
    EXPECT_EQ(found[1]->label, "帧率上限");
    EXPECT_DOUBLE_EQ(found[1]->value, c.slider_fps) << c.fps;
    EXPECT_EQ(found[1]->value_text, c.fps_text);
    EXPECT_EQ(found[1]->divisions, 115);
  }
}

TEST(VelmoraSessionPanels, TheFrameRateControlOnlyWhenShown) {
  // showFrameRate is left at its default, which has to mean hidden.
  VelmoraImageQualityContent values;
  const Node content = velmoraImageQualityContent(values);
  ASSERT_EQ(sliders(content).size(), 1u);
  const Nodes& children = std::get<FlexNode>(content.v).children;
  EXPECT_EQ(std::get<TextNode>(children.front().v).text, "调整当前会话的画面与流畅度，应用后生效。");
  EXPECT_EQ(std::get<TextNode>(children.back().v).text, "码率百分比是调节强度；实际画质和帧率会随网络与设备性能变化。");
}

TEST(VelmoraSessionPanels, ActionRowsAreATextButtonAndAFilledOneDisabledWhileBusy) {
  int applied = 0, cancelled = 0;
  for (bool busy : {false, true}) {
    const Nodes row = velmoraImageQualityActions([&] { ++applied; }, [&] { ++cancelled; }, busy);
    ASSERT_EQ(row.size(), 2u);
    const auto& cancel = std::get<ButtonNode>(row[0].v);
    const auto& apply = std::get<ButtonNode>(row[1].v);
    EXPECT_EQ(cancel.label, "取消");
    EXPECT_TRUE(cancel.text_style);
    EXPECT_EQ(apply.label, "应用");
    EXPECT_FALSE(apply.text_style);
    EXPECT_FALSE(apply.outline);
    // Busy shows as an empty callback, not as one that ignores the press.
    EXPECT_EQ(static_cast<bool>(cancel.on_pressed), !busy);
    EXPECT_EQ(static_cast<bool>(apply.on_pressed), !busy);
    // The busy row has nothing to call, so only the idle pass presses and each counter ends at 1.
    if (!busy) {
      cancel.on_pressed();
      apply.on_pressed();
    }
  }
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(cancelled, 1);
  // Here the caller passes the labels, while the image quality row brings its own.
  const Nodes trackpad = velmoraTrackpadSpeedActions([] {}, "取消", [] {}, "确定", false);
  EXPECT_EQ(std::get<ButtonNode>(trackpad[0].v).label, "取消");
  EXPECT_EQ(std::get<ButtonNode>(trackpad[1].v).label, "确定");
  const Node content = velmoraTrackpadSpeedContent({text("control")});
  const Nodes& children = std::get<FlexNode>(content.v).children;
  ASSERT_EQ(children.size(), 2u);
  const auto& note = std::get<TextNode>(children[0].v);
  EXPECT_EQ(note.text, "调整当前会话的触控板移动速度。");
  // Checks that the note sets a colour, not which one.
  EXPECT_TRUE(note.color.has_value());
}

}  // namespace
}  // namespace velmora::ui::common
