// The product's panels, headings, brand block, status pill, copy button and hover surface, drawn offscreen in the
// product theme: their numbers, what is shown in each form, and the pixels that carry their colours.

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/views/qt_theme.hpp"
#include "velmora/ui/desktop/widgets/velmora_kit.hpp"
#include "velmora/ui/desktop/widgets/velmora_theme.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

// Checks the widget kit at two levels: first the look functions, as plain numbers against literal
// values, then the widgets built from them, shown offscreen and read back through geometry,
// palettes and pixels. The widget tests take expected colours from those same look functions, so
// the literals in the first test are what pins the actual values. Themes come from this helper,
// which wraps the upstream light or dark theme through VelmoraTheme::of, and widgets are given
// turns of the event loop before their layout is read.
common::ThemeData product(bool dark) {
  const common::ThemeData& upstream = dark ? common::MyTheme::darkTheme() : common::MyTheme::lightTheme();
  return VelmoraTheme::of(ThemeContext{upstream});
}

// Argb keeps alpha in its top byte, so 0xC21B2A3D gives 0xC2 = 194, which is 76 % of 255.
int alpha(common::Argb c) { return static_cast<int>(c >> 24); }

TEST(VelmoraKitRules, ColoursAndGeometryByBrightnessAndForm) {
  for (const bool dark : {false, true}) {
    const common::ThemeData theme = product(dark);
    const PanelLook panel = panel_look(theme.colorScheme);
    EXPECT_EQ(panel.fill, dark ? 0xC21B2A3Du : 0xC7FFFFFFu) << "76 % of the night blue, or 78 % white";
    EXPECT_EQ(alpha(panel.border), dark ? 20 : 14);
    // The shadow has one colour in both themes; only its alpha, checked next, depends on the
    // brightness.
    EXPECT_EQ(panel.shadow & 0xFFFFFF, 0x244778u);
    EXPECT_EQ(alpha(panel.shadow), dark ? 31 : 9);
    const StatusLook on = status_look(theme.colorScheme, true);
    EXPECT_EQ(on.text, dark ? 0xFF84D7AEu : 0xFF24724Du);
    // 7 % of 255 is 17.85, rounded to an alpha of 18. The RGB part must stay equal to the text's,
    // so changing one literal above moves the fill with it.
    EXPECT_EQ(on.fill, (on.text & 0xFFFFFF) | (18u << 24)) << "the text colour at 7 %";
    EXPECT_EQ(status_look(theme.colorScheme, false).text, muted_of(theme.colorScheme));
  }
  common::ColorScheme no_variant;
  no_variant.onSurface = 0xFF101010;
  EXPECT_EQ(muted_of(no_variant), 0xFF101010u) << "muted falls back to on-surface";

  // The mark's measures scale with its size and stay fractional: for 48 they are 8.64, 13.92 and
  // 14.4, so rounding to whole pixels would fail here.
  const BrandMarkLook mark = brand_mark_look(48);
  EXPECT_DOUBLE_EQ(mark.padding, 48 * 0.18);
  EXPECT_DOUBLE_EQ(mark.radius, 48 * 0.29);
  EXPECT_DOUBLE_EQ(mark.shadow_blur, 48 * 0.30);

  // The name depends on the form alone, the badge on whether there is a build text. The compact
  // area stays 66 high even with an empty build, so its height does not change when a badge
  // appears.
  const struct {
    bool compact;
    const char* build;
    int mark, height;
    bool name, badge;
  } lockups[] = {{false, "", 48, 48, true, false}, {false, "1.4.2-dev", 48, 48, true, true},
                 {true, "", 38, 66, false, false}, {true, "nightly", 38, 66, false, true}};
  for (const auto& c : lockups) {
    const LockupLayout l = lockup_layout(c.compact, c.build);
    EXPECT_EQ(l.mark_size, c.mark) << c.compact << c.build;
    EXPECT_EQ(l.area_height, c.height);
    EXPECT_EQ(l.show_name, c.name);
    EXPECT_EQ(l.show_badge, c.badge);
    // Checked for rows without a badge too, because the position follows the form only. In the
    // compact form 44 is 6 below the 38 high mark and leaves 22 of the 66 for the badge.
    EXPECT_EQ(l.badge_top, c.compact ? 44 : 0);
  }

  // The arguments are colour, opacity, enabled and hovered. 0.045 of 255 is 11.475, which becomes
  // alpha 0x0B over the unchanged RGB.
  EXPECT_EQ(hover_fill(0xFF3366CC, 0.045, true, true), 0x0B3366CCu);
  EXPECT_EQ(alpha(hover_fill(0xFF3366CC, 0.045, false, true)), 0) << "a disabled surface never fills";
  EXPECT_EQ(alpha(hover_fill(0xFF3366CC, 0.045, true, false)), 0);
}

// Widgets need a running QApplication, which the mixin supplies; the rules test above makes no
// widget and does without it.
class VelmoraKitViews : public ::testing::Test, public testing_qt::WithQtApp {};

TEST_F(VelmoraKitViews, LockupShowsNameAndBadgeByFormAndTheMarkChecksForUpdates) {
  const common::ThemeData theme = product(false);
  int checks = 0;
  VelmoraBrandLockup normal(theme, "1.4.2-dev", false, [&] { ++checks; });
  normal.resize(240, 100);
  normal.show();
  testing_qt::spin_turns();
  ASSERT_NE(normal.name(), nullptr);
  EXPECT_TRUE(normal.name()->isVisible());
  ASSERT_NE(normal.badge(), nullptr);
  EXPECT_EQ(normal.badge()->text(), QStringLiteral("1.4.2-dev"));
  // In the normal form the badge starts at 48 + 8 from the lockup's left edge, beside the mark and
  // not under it.
  EXPECT_EQ(normal.badge()->x(), 56);
  EXPECT_EQ(normal.mark()->accessibleName(), QStringLiteral("Velmora，检查更新"));
  EXPECT_EQ(normal.mark()->cursor().shape(), Qt::PointingHandCursor);
  // Press and release share one point in the middle of the mark, so the pair counts as a click on
  // it. The release carries no held buttons, since Qt leaves the button just released out of that
  // set.
  const QPointF inside(normal.mark()->width() / 2.0, normal.mark()->height() / 2.0);
  QMouseEvent press(QEvent::MouseButtonPress, inside, normal.mark()->mapToGlobal(inside), Qt::LeftButton, Qt::LeftButton, {});
  QMouseEvent release(QEvent::MouseButtonRelease, inside, normal.mark()->mapToGlobal(inside), Qt::LeftButton, {}, {});
  // sendEvent delivers before it returns, so the counter can be read without another turn of the
  // event loop.
  QApplication::sendEvent(normal.mark(), &press);
  QApplication::sendEvent(normal.mark(), &release);
  EXPECT_EQ(checks, 1);

  VelmoraBrandLockup compact(theme, "", true, {});
  compact.resize(80, 80);
  compact.show();
  testing_qt::spin_turns();
  EXPECT_EQ(compact.name(), nullptr) << "no product name in the compact form";
  EXPECT_EQ(compact.badge(), nullptr) << "no badge without a build text";
  // The mark's widget is wider than the square it draws; the contents margins make up the
  // difference and have to be taken off before comparing with 38 or finding the square's left
  // edge.
  const QMargins m = compact.mark()->contentsMargins();
  EXPECT_EQ(compact.mark()->width() - m.left() - m.right(), 38);
  const int square_left = compact.mark()->x() + m.left();
  // 19 is half of the 38 square. One pixel of tolerance covers the integer division of an odd
  // width.
  EXPECT_NEAR(square_left + 19, compact.width() / 2, 1) << "centred";
}

TEST_F(VelmoraKitViews, PageHeadingWrapsItsActionsOnlyWhenTheyDoNotFit) {
  const common::ThemeData theme = product(false);
  // Every call makes new buttons, because a widget can have only one parent and the two headings
  // exist side by side.
  auto make = [&] {
    std::vector<QWidget*> actions{new QPushButton(QStringLiteral("Add device")), new QPushButton(QStringLiteral("Refresh"))};
    return std::unique_ptr<QWidget>(make_page_heading(theme, "Devices", "All the computers of this account", actions, 8));
  };
  auto wide = make();
  // The height depends on whether the actions wrap, so it is asked for the width first and then
  // applied together with it.
  wide->resize(900, wide->heightForWidth(900));
  wide->show();
  testing_qt::spin_turns();
  auto* actions = wide->findChild<QWidget*>(QStringLiteral("pageActions"));
  auto* title = wide->findChild<QLabel*>(QStringLiteral("pageTitle"));
  ASSERT_NE(actions, nullptr);
  EXPECT_EQ(actions->y(), 12 + 7) << "beside the title, pushed down by 7";
  // QRect::right() is the last column inside the rectangle, one less than the edge, hence the + 1:
  // the edge has to lie at 892.
  EXPECT_EQ(actions->geometry().right() + 1, 900 - 8) << "the trailing inset is kept free";
  EXPECT_GE(wide->height(), 72);
  EXPECT_EQ(title->font().pixelSize(), 30);

  auto narrow = make();
  const int h = narrow->heightForWidth(200);
  narrow->resize(200, h);
  narrow->show();
  testing_qt::spin_turns();
  auto* wrapped = narrow->findChild<QWidget*>(QStringLiteral("pageActions"));
  // The block of titles is reached through the subtitle's parent, since the second run is measured
  // from the whole block and not from one label.
  auto* titles = narrow->findChild<QLabel*>(QStringLiteral("pageSubtitle"))->parentWidget();
  EXPECT_EQ(wrapped->x(), 0);
  // bottom() is one short of the edge as well. A block at y 12 that is 50 high has bottom() 61, so
  // the actions would start at 62 + 12 = 74.
  EXPECT_EQ(wrapped->y(), titles->geometry().bottom() + 1 + 12) << "a second run 12 below";
  EXPECT_GT(h, wide->heightForWidth(900));
}

TEST_F(VelmoraKitViews, PanelStatusAndSectionHeadingDrawTheirColours) {
  for (const bool dark : {false, true}) {
    const common::ThemeData theme = product(dark);
    QWidget page;
    common::views::apply_theme(page, theme);
    page.resize(400, 300);
    // The panel's fill is translucent, so the page must paint its own window colour for the blend
    // below to have a known backdrop.
    page.setAutoFillBackground(true);
    auto* panel = new VelmoraPanel(theme, new QWidget(), 24, &page);
    panel->setGeometry(0, 0, 400, 300);
    page.show();
    testing_qt::spin_turns();
    // The picture is taken before the status and heading are added, so neither can cover the
    // sampled pixel.
    const QImage shot = page.grab().toImage();
    // The card's middle: its fill laid over the page background.
    const QColor bg = page.palette().color(QPalette::Window);
    const QColor fill = common::to_qcolor(panel_look(theme.colorScheme).fill);
    const QColor seen = shot.pixelColor(200, 150);
    const double a = fill.alphaF();
    // Source-over blending for one channel: white at alpha 199 over a background value of 100
    // gives 255 * 0.78 + 100 * 0.22, about 221. The tolerance of 3 takes up rounding.
    EXPECT_NEAR(seen.red(), fill.red() * a + bg.red() * (1 - a), 3) << dark;
    EXPECT_NEAR(seen.blue(), fill.blue() * a + bg.blue() * (1 - a), 3) << dark;

    QLabel* status = make_status(theme, "Online", true, &page);
    status->adjustSize();
    status->move(10, 10);
    // A child added to a page that is already visible stays hidden until it is shown itself.
    status->show();
    testing_qt::spin_turns();
    EXPECT_EQ(status->palette().color(QPalette::WindowText).rgb() & 0xFFFFFF,
              status_look(theme.colorScheme, true).text & 0xFFFFFF)
        << "the style sheet's text colour reaches the palette";

    QWidget* heading = make_section_heading(theme, "Security", "shield", std::string("Who may connect"), std::nullopt, &page);
    heading->show();
    testing_qt::spin_turns();
    auto* subtitle = heading->findChild<QLabel*>(QStringLiteral("sectionSubtitle"));
    ASSERT_NE(subtitle, nullptr);
    // 32 is the symbol's width of 22 plus 10, so the subtitle is indented past the symbol.
    EXPECT_EQ(subtitle->contentsMargins().left(), 32);
    EXPECT_EQ(subtitle->font().pixelSize(), 12);
    EXPECT_EQ(heading->findChild<QLabel*>(QStringLiteral("sectionSymbol"))->width(), 22);
    EXPECT_EQ(heading->findChild<QLabel*>(QStringLiteral("sectionTitle"))->font().weight(), QFont::DemiBold);
  }
}

TEST_F(VelmoraKitViews, HoverSurfaceFillsOnlyWhileEnabledAndHoveredAndCopyChipPresses) {
  const common::ThemeData theme = product(false);
  // With a fade of 0 the fill is complete as soon as the event returns, which lets it be compared
  // directly.
  VelmoraHoverSurface surface(theme, new QLabel(QStringLiteral("row")), 6, 0.045, true, /*fadeMs=*/0);
  surface.resize(120, 30);
  surface.show();
  // sendEvent does not take ownership, so this one stack event can serve all three surfaces.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&surface, &enter);
  EXPECT_TRUE(surface.hovered());
  EXPECT_EQ(surface.currentFill(), hover_fill(theme.colorScheme.primary, 0.045, true, true));
  QApplication::sendEvent(&surface, &leave);
  EXPECT_EQ(alpha(surface.currentFill()), 0);

  VelmoraHoverSurface disabled(theme, nullptr, 6, 0.045, false, 0);
  disabled.resize(60, 20);
  disabled.show();
  QApplication::sendEvent(&disabled, &enter);
  // A disabled surface still tracks the pointer; only the fill is held back.
  EXPECT_TRUE(disabled.hovered());
  EXPECT_EQ(alpha(disabled.currentFill()), 0) << "disabled: no fill under the pointer";

  // With a fade the fill arrives at its colour over the animation.
  VelmoraHoverSurface fading(theme, nullptr, 6, 0.5, true, 60);
  fading.show();
  QApplication::sendEvent(&fading, &enter);
  // Only the final colour is awaited. Values in between depend on timing and are not checked.
  ASSERT_TRUE(testing_qt::spin_until([&] { return fading.currentFill() == hover_fill(theme.colorScheme.primary, 0.5, true, true); }));

  int copies = 0;
  std::unique_ptr<QPushButton> chip(make_copy_chip(theme, "Copy ID", [&] { ++copies; }));
  // Read before the chip is ever shown, so the height must already be set when it is made.
  EXPECT_EQ(chip->height(), 32);
  EXPECT_FALSE(chip->icon().isNull());
  chip->click();
  EXPECT_EQ(copies, 1);
}

TEST_F(VelmoraKitViews, APanelDrawnFromItsPiecesEqualsTheCardPaintedWhole) {
  for (const bool dark : {false, true}) {
    const common::ThemeData theme = product(dark);
    const PanelLook look = panel_look(theme.colorScheme);
    // Long, wide, just over the pieces' size, and smaller than them (painted whole).
    for (const QSize size : {QSize(400, 300), QSize(700, 2600), QSize(101, 101), QSize(90, 80)}) {
      VelmoraPanel panel(theme, nullptr, 24);
      panel.resize(size);
      // A minimum size from the layout would make resize() settle on something larger, and the two
      // images would then show cards of different sizes.
      ASSERT_EQ(panel.size(), size) << "the layout allows the size";
      QImage pieces(size, QImage::Format_ARGB32_Premultiplied);
      pieces.fill(Qt::transparent);
      // Empty render flags leave out the window background and the children, both drawn by
      // default. Only the panel's own painting lands on the transparent image, as paintCard's does
      // on the other.
      panel.render(&pieces, QPoint(), QRegion(), QWidget::RenderFlags());
      QImage whole(size, QImage::Format_ARGB32_Premultiplied);
      whole.fill(Qt::transparent);
      {
        // The inner block ends the painter before the image's pixels are read.
        QPainter p(&whole);
        VelmoraPanel::paintCard(p, look, size);
      }
      int differing = 0, worst = 0;
      for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
          const QRgb a = pieces.pixel(x, y), b = whole.pixel(x, y);
          // The largest difference of the four channels, alpha included, so an error in the soft
          // edge counts as much as one in the fill.
          const int d = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                  std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
          if (d > 0) ++differing;
          worst = std::max(worst, d);
        }
      }
      // The worst pixel decides, not the number of them: a difference of 1 from rounding may occur
      // anywhere, while a seam of 2 in a single pixel fails.
      EXPECT_LE(worst, 1) << dark << " " << size.width() << "x" << size.height() << ": " << differing << " pixels differ";
    }
  }
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
