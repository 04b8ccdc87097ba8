// The themes as Qt draws them: text of plain child widgets in the theme's colour in both looks.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QVBoxLayout>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/views/qt_theme.hpp"

namespace velmora::ui::common::views {
namespace {

// The extreme lightness, inside a child's area of the window's picture, of the pixels that differ from the
// window's background: the child's text.
int text_lightness(QWidget& widget, bool dark) {
  QWidget* root = widget.window();
  const QImage image = root->grab().toImage();
  const QColor background = image.pixelColor(1, 1);
  const QRect area = widget.geometry();
  int best = dark ? 0 : 255;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.lightness() - background.lightness()) < 40) continue;
      best = dark ? std::max(best, c.lightness()) : std::min(best, c.lightness());
    }
  }
  return best;
}

// The product look is ambient: a widget stands in it when the nearest themed widget above it carries the marker,
// so an upstream-themed subtree inside a product window is drawn the upstream way.
TEST(QtTheme, TheProductLookIsTheNearestAppliedThemes) {
  velmora::testing_qt::qt_app();
  ThemeData product = MyTheme::lightTheme();
  product.velmoraIconTheme = VelmoraIconTheme{};
  QWidget window;
  auto* panel = new QWidget(&window);
  auto* inner = new QWidget(panel);
  auto* upstream = new QWidget(panel);
  auto* below_upstream = new QWidget(upstream);
  EXPECT_FALSE(in_product_look(*inner)) << "no theme applied above it";
  apply_theme(window, product);
  apply_theme(*upstream, MyTheme::darkTheme());
  EXPECT_TRUE(in_product_look(window));
  EXPECT_TRUE(in_product_look(*inner));
  EXPECT_FALSE(in_product_look(*upstream));
  EXPECT_FALSE(in_product_look(*below_upstream));
  // A window themed again without the marker leaves the product look.
  apply_theme(window, MyTheme::lightTheme());
  EXPECT_FALSE(in_product_look(*inner));
}

TEST(QtTheme, ChildTextTakesTheThemesColourInLightAndDark) {
  velmora::testing_qt::qt_app();
  for (bool dark : {false, true}) {
    QWidget root;
    auto* layout = new QVBoxLayout(&root);
    auto* label = new QLabel(QStringLiteral("WWWWWWWW"));
    QFont font = label->font();
    font.setPixelSize(28);
    label->setFont(font);
    layout->addWidget(label);
    auto* box = new QCheckBox(QStringLiteral("MMMMMMMM"));
    box->setFont(font);
    layout->addWidget(box);
    apply_theme(root, dark ? MyTheme::darkTheme() : MyTheme::lightTheme());
    root.resize(400, 140);
    root.show();
    if (dark) {
      EXPECT_GT(text_lightness(*label, true), 200) << "light text on the dark surface";
      EXPECT_GT(text_lightness(*box, true), 200);
    } else {
      EXPECT_LT(text_lightness(*label, false), 60) << "dark text on the light surface";
    }
  }
}

}  // namespace
}  // namespace velmora::ui::common::views
