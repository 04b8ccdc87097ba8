// The product's session tab icon: its text for each visual state, and the look read back from its picture (the
// primary colour when active, the muted colour with the pause badge at the lower right while dormant).

#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <cstdlib>
#include <set>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/widgets/velmora_session_icon.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

class VelmoraSessionIconTest : public testing_qt::WithQtApp, public ::testing::Test {};

common::ThemeData theme_with(Argb primary, Argb secondaryText) {
  common::ThemeData theme;
  theme.colorScheme.primary = primary;
  theme.colorScheme.onSurfaceVariant = secondaryText;
  return theme;
}

// The colours the picture holds, opaque enough to count, without their alpha.
std::set<QRgb> colours_of(const QImage& image) {
  std::set<QRgb> out;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb px = image.pixel(x, y);
      if (qAlpha(px) >= 0x60) out.insert(px & 0x00FFFFFFu);
    }
  }
  return out;
}

TEST_F(VelmoraSessionIconTest, EachStateShowsItsTextAndTheDormantOnesAreMutedWithAPauseBadge) {
  const common::ThemeData theme = theme_with(0xFF1060E0, 0xFF606060);
  struct Case {
    const char* state;
    const char* text;
    bool dormant;
  };
  const Case cases[] = {{"active", "远程画面", false},
                        {"frozen", "画面已休眠", true},
                        {"resuming", "正在恢复画面", true},
                        {"", "远程画面", false},
                        {"Frozen", "远程画面", false}};
  for (const Case& c : cases) {
    VelmoraSessionIcon icon(c.state, 18, theme);
    EXPECT_EQ(icon.size(), QSize(20, 20));
    EXPECT_EQ(icon.toolTip().toStdString(), c.text) << c.state;
    EXPECT_EQ(icon.accessibleName().toStdString(), c.text) << c.state;
    const QImage picture = icon.pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
    const std::set<QRgb> colours = colours_of(picture);
    ASSERT_FALSE(colours.empty()) << c.state;
    // Antialiased edges blend with transparency only, so every counted pixel has the one drawing colour (give or
    // take the rounding of a premultiplied edge).
    const QRgb want = c.dormant ? 0x606060u : 0x1060E0u;
    for (QRgb got : colours) {
      const int off = std::max({std::abs(qRed(got) - qRed(want)), std::abs(qGreen(got) - qGreen(want)),
                                std::abs(qBlue(got) - qBlue(want))});
      EXPECT_LE(off, 4) << c.state << " " << std::hex << got;
    }
    // The pause badge's right bar sits at the lower right corner, where the plain monitor leaves the box clear.
    const QRgb badge = picture.pixel(18, 17);
    if (c.dormant) {
      EXPECT_EQ(qAlpha(badge), 0xFF * 72 / 100) << c.state << ": the badge is drawn at 72 %";
    } else {
      EXPECT_EQ(qAlpha(badge), 0) << c.state;
    }
  }
  // A state change redraws the same icon.
  VelmoraSessionIcon icon("active", 18, theme);
  icon.setState("frozen", theme);
  EXPECT_EQ(icon.toolTip().toStdString(), "画面已休眠");
  EXPECT_NE(qAlpha(icon.pixmap().toImage().pixel(18, 17)), 0);
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
