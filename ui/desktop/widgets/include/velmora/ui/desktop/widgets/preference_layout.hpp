#pragma once
// The product preference kit's width rules: how a pair, an options grid, the recording options and the general
// tab's card group share the width they are given. Pure functions of the width and the text scale factor, so the
// layouts that use them are checked without a display.

#include <cstddef>
#include <string_view>

namespace velmora::ui::desktop::widgets {

// Two controls side by side (each half of the width less the gap) from `breakpoint` × text scale, else stacked.
struct PairLayout {
  bool side_by_side = false;
  double child_width = 0;  // each control's width (the full width when stacked)
};
PairLayout settings_pair_layout(double width, double text_scale, double breakpoint = 820, double gap = 20);

// An options grid: from a width of 680 (and not single-column) equal cells 20 apart; 3 or more columns only when
// asked for, the width is at least 800 and the text scale at most 1.3; else 2. columns == 1: a stretched column.
struct OptionsGrid {
  int columns = 1;
  double cell_width = 0;
};
OptionsGrid preference_options_grid(double width, double text_scale, int preferred_columns, bool single_column);

// The product's recording options: two to a line from 2 × 176 × text scale + 8, each (width − 8) / 2 wide.
struct RecordingLayout {
  int per_line = 1;
  double child_width = 0;
};
RecordingLayout recording_options_layout(double width, double text_scale, bool product);

// The general tab's three cards (start at login, hardware codec, service) in one row from 660 × text scale.
bool general_cards_in_row(double width, double text_scale);

// How a section's body lays out its children.
enum class SectionBody { line_with_trailing, flowing_radios, column };
SectionBody section_body_form(std::string_view label, std::size_t children, bool all_radios, bool grouped);

}  // namespace velmora::ui::desktop::widgets
