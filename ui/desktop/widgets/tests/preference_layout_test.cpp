// The product kit's width rules at and around their breakpoints, with text scales above and below 1.

#include <gtest/gtest.h>

#include "velmora/ui/desktop/widgets/preference_layout.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

// Feeds widths and text scales to plain layout functions and compares the column count, child
// width or body form they return. Many rows sit on a breakpoint or just below it, so a moved limit
// or a changed comparison shows up. No widget is built and no state is shared, so the tests can
// run in any order.
TEST(PreferenceLayout, APairStandsSideBySideFromItsBreakpointTimesTheTextScale) {
  const struct {
    double width, scale;
    bool side_by_side;
    double child;
  } cases[] = {{820, 1.0, true, 400},  {819.9, 1.0, false, 819.9}, {1000, 1.25, false, 1000},
               {1025, 1.25, true, 502.5}, {600, 0.7, true, 290},   {0, 1.0, false, 0}};
  for (const auto& c : cases) {
    // The breakpoint is 820 times the scale: 1025 at 1.25 and 574 at 0.7. The gap of 20 does not
    // scale, so 1025 gives (1025 - 20) / 2 = 502.5.
    const PairLayout l = settings_pair_layout(c.width, c.scale);
    EXPECT_EQ(l.side_by_side, c.side_by_side) << c.width << " at " << c.scale;
    EXPECT_DOUBLE_EQ(l.child_width, c.child) << c.width << " at " << c.scale;
  }
}

TEST(PreferenceLayout, TheOptionsGridTakesThreeColumnsOnlyWhenWideAndTheTextIsNotLarge) {
  const struct {
    double width, scale;
    int preferred;
    bool single;
    int columns;
    double cell;
  } cases[] = {
      {700, 1.0, 2, false, 2, 340},       // a 700-wide window at scale 1
      {679, 1.0, 2, false, 1, 679},       // below 680: a column
      {1200, 1.0, 2, false, 2, 590},      // the general tab never gets more than 2
      {800, 1.0, 3, false, 3, 760.0 / 3},
      {799, 1.0, 3, false, 2, 389.5},     // asked for 3, below 800
      {1000, 1.31, 3, false, 2, 490},     // asked for 3, text scale above 1.3
      {1000, 1.3, 4, false, 4, 235},
      {1000, 1.0, 4, true, 1, 1000},      // the standard layout's single column
  };
  for (const auto& c : cases) {
    // Cells share the width less 20 for each gap: three in 800 get (800 - 40) / 3, four in 1000
    // get (1000 - 60) / 4 = 235. The single-column flag wins over the count asked for.
    const OptionsGrid g = preference_options_grid(c.width, c.scale, c.preferred, c.single);
    EXPECT_EQ(g.columns, c.columns) << c.width << " at " << c.scale << " asked " << c.preferred;
    EXPECT_DOUBLE_EQ(g.cell_width, c.cell) << c.width << " at " << c.scale << " asked " << c.preferred;
  }
}

TEST(PreferenceLayout, RecordingOptionsAndTheGeneralCardsFollowTheirBreakpoints) {
  EXPECT_EQ(recording_options_layout(360, 1.0, true).per_line, 2);
  EXPECT_DOUBLE_EQ(recording_options_layout(360, 1.0, true).child_width, 176);
  EXPECT_EQ(recording_options_layout(359, 1.0, true).per_line, 1);
  EXPECT_EQ(recording_options_layout(447, 1.25, true).per_line, 1);
  // The children scale but the gap does not: 2 × 176 × 1.25 + 8 = 448.
  EXPECT_EQ(recording_options_layout(448, 1.25, true).per_line, 2);
  EXPECT_EQ(recording_options_layout(2000, 1.0, false).per_line, 1) << "outside the product: a column";
  EXPECT_TRUE(general_cards_in_row(660, 1.0));
  EXPECT_FALSE(general_cards_in_row(659, 1.0));
  EXPECT_FALSE(general_cards_in_row(800, 1.25));
  EXPECT_TRUE(general_cards_in_row(825, 1.25));
}

TEST(PreferenceLayout, ASectionsBodyIsALineForTheServiceFlowingRadiosOrAColumn) {
  EXPECT_EQ(section_body_form("后台服务", 2, false, true), SectionBody::line_with_trailing);
  EXPECT_EQ(section_body_form("后台服务", 3, false, true), SectionBody::column);
  EXPECT_EQ(section_body_form("后台服务", 2, false, false), SectionBody::column);
  EXPECT_EQ(section_body_form("主题", 3, true, true), SectionBody::flowing_radios) << "radios flow even in row form";
  EXPECT_EQ(section_body_form("主题", 3, true, false), SectionBody::flowing_radios);
  // With no children there is nothing to flow, so the radio flag alone does not choose the flowing
  // form.
  EXPECT_EQ(section_body_form("主题", 0, true, false), SectionBody::column);
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
