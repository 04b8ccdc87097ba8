#include "velmora/ui/common/widgets/resolution_fit.hpp"

#include <algorithm>

namespace velmora::ui::common::widgets {

namespace {

bool flag_is_one(const models::Json& additions, const char* key) {
  if (!additions.is_object()) return false;
  const auto found = additions.find(key);
  if (found == additions.end()) return false;
  if (found->is_number_integer()) return found->get<int64_t>() == 1;
  if (found->is_number_float()) return found->get<double>() == 1.0;
  return false;
}

}  // namespace

std::vector<models::Resolution> velmoraResolutionChoices(const std::vector<models::Resolution>& supported) {
  std::vector<models::Resolution> out;
  auto add = [&out](const models::Resolution& r) {
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  };
  for (const models::Resolution& r : supported) add(r);
  for (const models::Resolution& r : {models::Resolution{2560, 1440}, models::Resolution{2048, 1152},
                                      models::Resolution{1920, 1080}}) {
    add(r);
  }
  std::stable_sort(out.begin(), out.end(), [](const models::Resolution& a, const models::Resolution& b) {
    return a.width != b.width ? a.width > b.width : a.height > b.height;
  });
  return out;
}

bool velmoraCanCreateResolution(const models::Resolution& size, const models::Json& platformAdditions) {
  if (!flag_is_one(platformAdditions, "velmora_virtual_display")) return false;
  if ((size.width == 1920 && size.height == 1080) || (size.width == 2560 && size.height == 1440)) return true;
  if (size.width == 2048 && size.height == 1152) return flag_is_one(platformAdditions, "velmora_virtual_display_2048");
  return false;
}

std::optional<Frame> velmoraResolutionFrame(const Frame& screen, Size2 chrome, const Frame& current, Size2 content) {
  if (!(content.width > 0) || !(content.height > 0)) return std::nullopt;
  const double available_width = std::max(1.0, screen.width - chrome.width);
  const double available_height = std::max(1.0, screen.height - chrome.height);
  const double scale =
      std::max(0.0, std::min({1.0, available_width / content.width, available_height / content.height}));
  const double width = content.width * scale + chrome.width;
  const double height = content.height * scale + chrome.height;
  const double left_max = screen.right() - width;
  const double top_max = screen.bottom() - height;
  if (left_max < screen.left || top_max < screen.top) return std::nullopt;
  const double left = std::clamp(current.left + current.width / 2 - width / 2, screen.left, left_max);
  const double top = std::clamp(current.top + current.height / 2 - height / 2, screen.top, top_max);
  return Frame{left, top, width, height};
}

}  // namespace velmora::ui::common::widgets
