#include "velmora/ui/common/password_strength_indicator.hpp"

namespace velmora::ui::common {

std::array<Argb, 3> password_strength_bars(PasswordStrength band) {
  switch (band) {
    case PasswordStrength::weak:
      return {kStrengthYellow, kStrengthGrey, kStrengthGrey};
    case PasswordStrength::medium:
      return {kStrengthBlue, kStrengthBlue, kStrengthGrey};
    case PasswordStrength::strong:
      return {kStrengthGreen, kStrengthGreen, kStrengthGreen};
    case PasswordStrength::empty:
      break;
  }
  return {kStrengthGrey, kStrengthGrey, kStrengthGrey};
}

Node PasswordStrengthIndicator(std::string_view password,
                               const std::function<std::string(const std::string&)>& translate) {
  const PasswordStrength band = password_strength(password);
  Nodes bars;
  for (const Argb colour : password_strength_bars(band)) {
    BoxNode bar;
    bar.height = kStrengthBarHeight;
    bar.fill = colour;
    bar.radius = 2;
    bar.fill_row = true;
    bars.push_back(std::move(bar));
  }
  // The bars take the line's free width; the word keeps its own.
  BoxNode track;
  track.role = "password-strength-bars";
  track.child.push_back(row(std::move(bars), 4));
  track.fill_row = true;
  Nodes parts{std::move(track)};
  const std::string word = password_strength_label(band);
  if (!word.empty()) {
    TextNode label;
    label.text = translate ? translate(word) : word;
    label.size = 12;
    parts.push_back(std::move(label));
  }
  FlexNode line;
  line.axis = Axis::horizontal;
  line.children = std::move(parts);
  line.spacing = kStrengthWordGap;
  line.centered = true;
  return line;
}

}  // namespace velmora::ui::common
