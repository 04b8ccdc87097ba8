#include "velmora/ui/common/velmora_session_panels.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::ui::common {

namespace {

std::string rounded(double value) { return std::to_string(static_cast<long long>(std::llround(value))); }

Node muted(std::string value, double size) {
  TextNode t;
  t.text = std::move(value);
  t.size = size;
  t.color = ColorRole::muted;
  return t;
}

// The compact action row: a text button for going back, a filled one for going on.
Nodes action_row(std::function<void()> back, std::string backLabel, std::function<void()> on, std::string onLabel,
                 bool busy) {
  ButtonNode cancel;
  cancel.label = std::move(backLabel);
  cancel.text_style = true;
  if (!busy) cancel.on_pressed = std::move(back);
  ButtonNode submit;
  submit.label = std::move(onLabel);
  if (!busy) submit.on_pressed = std::move(on);
  return Nodes{cancel, submit};
}

}  // namespace

Node velmoraImageQualityContent(const VelmoraImageQualityContent& values) {
  SliderNode bitrate;
  bitrate.label = "码率强度";
  bitrate.min = 10;
  bitrate.max = 100;
  bitrate.divisions = 90;
  // A value from outside the range sits at its end; the text still tells the value itself.
  bitrate.value = std::clamp(std::isfinite(values.bitrate) ? values.bitrate : 10.0, 10.0, 100.0);
  bitrate.value_text = rounded(std::isfinite(values.bitrate) ? values.bitrate : 0.0) + "%";
  bitrate.start_label = "节省流量";
  bitrate.end_label = "更多细节";
  bitrate.on_changed = values.bitrateChanged;
  Nodes content{text("调整当前会话的画面与流畅度，应用后生效。"), bitrate};
  if (values.showFrameRate) {
    SliderNode fps;
    fps.label = "帧率上限";
    fps.min = 5;
    fps.max = 120;
    fps.divisions = 115;
    fps.value = std::clamp(std::isfinite(values.frameRate) ? values.frameRate : 5.0, 5.0, 120.0);
    fps.value_text = rounded(std::isfinite(values.frameRate) ? values.frameRate : 0.0) + " FPS";
    fps.start_label = "5 FPS";
    fps.end_label = "120 FPS";
    fps.on_changed = values.frameRateChanged;
    content.push_back(fps);
  }
  content.push_back(muted("码率百分比是调节强度；实际画质和帧率会随网络与设备性能变化。", 12));
  return column(std::move(content), 12);
}

Node velmoraTrackpadSpeedContent(const VelmoraTrackpadSpeedContent& values) {
  return column(Nodes{muted("调整当前会话的触控板移动速度。", 14), values.control}, 8);
}

Nodes velmoraImageQualityActions(std::function<void()> apply, std::function<void()> cancel, bool busy) {
  return action_row(std::move(cancel), "取消", std::move(apply), "应用", busy);
}

Nodes velmoraTrackpadSpeedActions(std::function<void()> cancel, std::string cancelLabel, std::function<void()> submit,
                                  std::string submitLabel, bool busy) {
  return action_row(std::move(cancel), std::move(cancelLabel), std::move(submit), std::move(submitLabel), busy);
}

}  // namespace velmora::ui::common
