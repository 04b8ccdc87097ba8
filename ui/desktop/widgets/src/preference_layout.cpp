/*
 * Computes column counts, widths and section forms from plain numbers, with no widgets involved,
 * so that measuring and placing code can share the same answers. Negative widths count as zero in
 * the functions that return a width.
 */
#include "velmora/ui/desktop/widgets/preference_layout.hpp"

#include <algorithm>

namespace velmora::ui::desktop::widgets {

PairLayout settings_pair_layout(double width, double text_scale, double breakpoint, double gap) {
  const double w = std::max(0.0, width);
  // The breakpoint grows with the text. At scale 1, a breakpoint of 700 and a gap of 20, a width
  // of 820 gives two children of 400.
  if (w >= breakpoint * text_scale) return PairLayout{true, std::max(0.0, (w - gap) / 2)};
  return PairLayout{false, w};
}

OptionsGrid preference_options_grid(double width, double text_scale, int preferred_columns, bool single_column) {
  const double w = std::max(0.0, width);
  if (single_column || w < 680) return OptionsGrid{1, w};
  // Three columns at 800 give (800 - 40) / 3, about 253 each; at 700 the same request falls back
  // to two of 340.
  const int columns = preferred_columns >= 3 && w >= 800 && text_scale <= 1.3 ? preferred_columns : 2;
  return OptionsGrid{columns, (w - (columns - 1) * 20.0) / columns};
}

RecordingLayout recording_options_layout(double width, double text_scale, bool product) {
  const double w = std::max(0.0, width);
  if (product && w >= 2 * 176 * text_scale + 8) return RecordingLayout{2, (w - 8) / 2};
  return RecordingLayout{1, w};
}

bool general_cards_in_row(double width, double text_scale) { return width >= 660 * text_scale; }

SectionBody section_body_form(std::string_view label, std::size_t children, bool all_radios, bool grouped) {
  // Tested before the radios, so two radios under this label still share one line.
  if (grouped && label == "后台服务" && children == 2) return SectionBody::line_with_trailing;
  if (children > 0 && all_radios) return SectionBody::flowing_radios;
  return SectionBody::column;
}

}  // namespace velmora::ui::desktop::widgets
