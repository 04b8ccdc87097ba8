#include "velmora/ui/desktop/widgets/floating_overlays.hpp"

#include <charconv>
#include <cmath>

namespace velmora::ui::desktop::widgets {

namespace {

std::optional<double> number(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  // "nan" and "inf" read as numbers but place nothing: a panel at NaN could neither be drawn nor dragged back.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// The shortest decimal that reads back as the same number, with ".0" on a whole one ("120.0", "480.5", "0.1"):
// a panel is put back exactly where it was left.
std::string decimal(double value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

DraggableKeyPosition::DraggableKeyPosition(runtime::Scheduler& scheduler, std::string key,
                                           std::function<std::string(const std::string&)> read,
                                           std::function<void(const std::string&, const std::string&)> write)
    : scheduler_(scheduler), key_(std::move(key)), read_(std::move(read)), write_(std::move(write)) {}

Position DraggableKeyPosition::parse(const std::string& text) {
  const std::size_t comma = text.find(',');
  if (text.empty() || comma == std::string::npos || text.find(',', comma + 1) != std::string::npos) return kInvalidPosition;
  const auto x = number(std::string_view(text).substr(0, comma));
  const auto y = number(std::string_view(text).substr(comma + 1));
  if (!x || !y) return kInvalidPosition;  // parts that are no numbers: as a missing position
  return Position{*x, *y};
}

std::string DraggableKeyPosition::format(const Position& position) {
  return decimal(position.x) + "," + decimal(position.y);
}

void DraggableKeyPosition::load() { pos_ = read_ ? parse(read_(key_)) : kInvalidPosition; }

void DraggableKeyPosition::update(Position position) {
  pos_ = position;
  // Written once, 500 ms after the last of a burst of moves.
  store_ = runtime::ScopedTimer(scheduler_.post_after(kStoreDelay, [this] {
    if (write_) write_(key_, format(pos_));
  }));
}

void DraggableKeyPosition::tryAdjust(double w, double h, double scale, double width, double height) {
  Position next = pos_;
  if (next.x + w * scale > width) next.x = width - w * scale;
  if (next.y + h * scale > height - 28) next.y = height - 28 - h * scale;
  if (next.x < 0) next.x = 0;
  if (next.y < 0) next.y = 0;
  if (!(next == pos_)) update(next);
}

Position drag_step(Position from, double dx, double dy, double width, double height, double window_w, double window_h) {
  double x = from.x + dx;
  if (x + width > window_w) {
    x = window_w - width;
  } else if (x < 0) {
    x = 0;
  }
  double y = from.y + dy;
  if (y + height > window_h) {
    y = window_h - height;
  } else if (y < 0) {
    y = 0;
  }
  return Position{x, y};
}

std::optional<double> KeyboardFollower::on_build(double bottom_inset, double panel_y, double height, double window_h) {
  const bool visible = bottom_inset != 0;
  std::optional<double> y;
  if (!was_visible_ && visible) saved_y_ = panel_y;
  if (last_inset_ > 0 && bottom_inset == 0) y = saved_y_;
  if (was_visible_ && visible && bottom_inset + height + panel_y > window_h) y = window_h - (bottom_inset + height);
  was_visible_ = visible;
  last_inset_ = bottom_inset;
  return y;
}

std::vector<QualityRow> quality_rows(const QualityFigures& f, bool product_peer, const std::string& product_delay, bool lan) {
  auto or_dash = [](const std::optional<std::string>& v) { return v.value_or("-"); };
  std::string delay;
  if (product_peer) {
    delay = product_delay;
  } else if (!f.delay) {
    delay = "-ms";
  } else {
    // Only a frame rate that reads as nothing but zeros (and spaces) makes the delay 0; a frame rate not reported
    // leaves the delay as reported.
    std::optional<std::string> fps = f.fps;
    if (fps) std::erase_if(*fps, [](char c) { return c == ' ' || c == '0'; });
    delay = fps && fps->empty() ? "0ms" : *f.delay + "ms";
  }
  std::vector<QualityRow> rows{{"Speed", or_dash(f.speed)},
                               {"FPS", or_dash(f.fps)},
                               {"Delay", delay},
                               {"Target Bitrate", or_dash(f.targetBitrate) + "kb"},
                               {"Codec", or_dash(f.codecFormat)},
                               {"Chroma", or_dash(f.chroma)}};
  if (product_peer) rows.push_back({"连接", lan ? "局域网直连" : "跨网直连"});
  return rows;
}

}  // namespace velmora::ui::desktop::widgets
