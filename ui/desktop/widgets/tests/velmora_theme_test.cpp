#include <gtest/gtest.h>

#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/desktop/widgets/velmora_theme.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

using common::ButtonStyle;
using common::MenuStyle;
using common::MyTheme;
using common::ThemeData;
using common::with_opacity;

TEST(VelmoraMotion, ReducedMotionStopsAnimationsAndDisabledButtonsShowNoFeedback) {
  const ThemeContext normal{MyTheme::lightTheme(), false};
  const ThemeContext reduced{MyTheme::lightTheme(), true};
  EXPECT_EQ(VelmoraMotion::hover(normal), 180);
  EXPECT_EQ(VelmoraMotion::fold(normal), 220);
  EXPECT_EQ(VelmoraMotion::hover(reduced), 0);
  EXPECT_EQ(VelmoraMotion::fold(reduced), 0);
  EXPECT_EQ(VelmoraMotion::buttons(reduced).hover_duration_ms, 0);

  const ButtonStyle style = VelmoraMotion::buttons(normal, 6, 0.045, 0xFF155BBD);
  const ControlState disabled_hovered{.disabled = true, .pressed = true, .hovered = true};
  EXPECT_EQ(resolve(style.overlay, disabled_hovered), 0x00000000u);
  EXPECT_EQ((*resolve(style.fill, disabled_hovered) >> 24), 0u);
  EXPECT_EQ(resolve(style.overlay, ControlState{.pressed = true}), with_opacity(0xFF155BBD, 8));
  EXPECT_EQ(resolve(style.overlay, ControlState{.focused = true}), with_opacity(0xFF155BBD, 5));
  EXPECT_EQ(resolve(style.fill, ControlState{.hovered = true}), with_opacity(0xFF155BBD, 4.5));
  EXPECT_EQ((*resolve(style.fill, ControlState{}) >> 24), 0u);
}

TEST(VelmoraTheme, DensityDecidesRadiusControlTextAndHints) {
  const ThemeContext light{MyTheme::lightTheme(), false};
  const ThemeData normal = VelmoraTheme::of(light);
  const ThemeData compact = VelmoraTheme::of(light, /*compactControls=*/true);
  EXPECT_EQ(normal.input.radius, 12);
  EXPECT_EQ(compact.input.radius, 6);
  EXPECT_EQ(*compact.filledButton.radius, 6);
  EXPECT_EQ(*normal.outlinedButton.radius, 12);
  EXPECT_EQ(*compact.filledButton.text_style->size, 14);
  EXPECT_EQ(*compact.input.hint_style->color, with_opacity(0xFF64748A, 45));
  EXPECT_EQ(*normal.input.hint_style->color, 0xFF64748Au);
  EXPECT_TRUE(compact.input.floating_label_always);
  EXPECT_EQ(*normal.filledButton.text_style->weight, 600);
  EXPECT_EQ(*compact.iconButton.radius, 5);
  EXPECT_EQ(*normal.iconButton.radius, 10);
  EXPECT_TRUE(normal.velmoraIconTheme);
  EXPECT_TRUE(normal.colorExtension.has_value());  // the ambient extensions stay
}

TEST(VelmoraTheme, PaletteFollowsTheAmbientBrightness) {
  const ThemeData dark = VelmoraTheme::of(ThemeContext{MyTheme::darkTheme(), false});
  EXPECT_EQ(dark.colorScheme.primary, 0xFF84BEFFu);
  EXPECT_EQ(dark.colorScheme.surface, 0xFF192434u);
  EXPECT_EQ(dark.scaffoldBackgroundColor, 0xFF111C2Bu);
  EXPECT_EQ(*dark.card_background, with_opacity(0xFF192434, 72));
  EXPECT_EQ(*dark.filledButton.background, 0xFF2769BAu);
  const ThemeData light = VelmoraTheme::of(ThemeContext{MyTheme::lightTheme(), false});
  EXPECT_EQ(*light.card_background, with_opacity(0xFFFFFFFF, 82));
  EXPECT_EQ(*light.dividerColor, with_opacity(0xFF1B2C43, 6.5));
  EXPECT_EQ(light.scrollbar.thickness, 4);
  EXPECT_EQ(*light.scrollbar.thumb.otherwise, with_opacity(0xFF64748A, 20));
  // Resolution order: disabled before selected.
  EXPECT_EQ(resolve(light.switch_thumb, ControlState{.disabled = true, .selected = true}),
            with_opacity(0xFF1B2C43, 24));
  EXPECT_EQ(resolve(light.input.border, ControlState{.error = true, .hovered = true}), light.colorScheme.error);
}

TEST(VelmoraTheme, ReadyStyles) {
  const ThemeContext product{VelmoraTheme::of(ThemeContext{MyTheme::lightTheme(), false}), false};
  const MenuStyle menu = VelmoraTheme::menuSurface(product.theme.colorScheme);
  EXPECT_EQ(*menu.background, with_opacity(0xFFFFFFFF, 98));
  EXPECT_EQ(*menu.shadow, 0x1F244778u);
  EXPECT_EQ(*menu.radius, 14);
  EXPECT_FALSE(menu.surface_tint);
  const ButtonStyle quiet = VelmoraTheme::quietAction(product);
  EXPECT_EQ(resolve(quiet.text, ControlState{.disabled = true}), with_opacity(0xFF64748A, 40));
  EXPECT_EQ(resolve(quiet.side_color, ControlState{.focused = true, .hovered = true}), with_opacity(0xFF1B2C43, 24));
  EXPECT_EQ(resolve(quiet.side_color, ControlState{.hovered = true}), with_opacity(0xFF1B2C43, 17));
  const ButtonStyle small = VelmoraTheme::smallAction(product, 10);
  EXPECT_EQ(*small.padding_h, 10);
  EXPECT_EQ(*small.min_height, 32);
  EXPECT_EQ(VelmoraTheme::settingsEntryShape(product).radius, 6);
  EXPECT_EQ(VelmoraTheme::settingsEntryColor(product), with_opacity(0xFF1B2C43, 1.8));
}

TEST(VelmoraBrandGradient, RunsFromLowerLeftToUpperRight) {
  const LinearGradient gradient = VelmoraBrandGradient::shader(QRectF(0, 0, 100, 100));
  EXPECT_NEAR(gradient.start.x(), 50 - 34.85, 1e-9);
  EXPECT_NEAR(gradient.start.y(), 50 + 34.85, 1e-9);
  EXPECT_NEAR(gradient.end.x(), 50 + 34.85, 1e-9);
  EXPECT_NEAR(gradient.end.y(), 50 - 34.85, 1e-9);
  EXPECT_EQ(gradient.startColor, 0xFF0071FFu);
  EXPECT_EQ(gradient.endColor, 0xFF00BFE1u);
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets

namespace velmora::ui::desktop::widgets {
namespace {

TEST(VelmoraTheme, SecondaryRolesComeFromTheSeedScrollThumbFromHoverFieldHoverOnlyWhenEnabled) {
  const ThemeData light = VelmoraTheme::of(ThemeContext{common::MyTheme::lightTheme(), false});
  const ThemeData dark = VelmoraTheme::of(ThemeContext{common::MyTheme::darkTheme(), false});
  EXPECT_EQ(light.colorScheme.secondary, 0xFF575E71u) << "not the ambient theme's 0xFF0071FF";
  EXPECT_EQ(light.colorScheme.onSecondary, 0xFFFFFFFFu);
  EXPECT_EQ(dark.colorScheme.secondary, 0xFFBFC6DCu);
  EXPECT_EQ(dark.colorScheme.onSecondary, 0xFF293041u);
  const common::Argb muted = *light.colorScheme.onSurfaceVariant;
  EXPECT_EQ(resolve(light.scrollbar.thumb, ControlState{.hovered = true}), with_opacity(muted, 35));
  EXPECT_EQ(resolve(light.scrollbar.thumb, ControlState{.pressed = true}), with_opacity(muted, 20))
      << "pressed without hover is the resting 20 %";
  EXPECT_EQ(resolve(light.input.border, ControlState{.hovered = true}), with_opacity(light.colorScheme.primary, 55));
  EXPECT_EQ(resolve(light.input.border, ControlState{.disabled = true, .hovered = true}),
            with_opacity(light.colorScheme.onSurface, 12));
  EXPECT_EQ(resolve(light.input.border, ControlState{.disabled = true, .error = true}), light.colorScheme.error);
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
