// The hover icon button and the wide text button, offscreen: colours by hover and press, a button without its
// action disabled and deaf to clicks, the text shrunk to fit one line and never below 12 pixels.

#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QTest>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/widgets/button.hpp"
#include "velmora/ui/desktop/widgets/menu_button.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

// Sends an enter or leave event straight to the widget, so its hover look changes without a real
// pointer or a shown window. sendEvent runs the handlers before it returns, so the colours can be
// checked on the very next line.
void hover(QWidget& w, bool in) {
  if (in) {
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QCoreApplication::sendEvent(&w, &enter);
  } else {
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&w, &leave);
  }
}

TEST(MenuButtonKit, TheHoverButtonFillsWithItsHoverColourAndNeedsAnAction) {
  velmora::testing_qt::qt_app();
  int pressed = 0;
  MenuButton button([&] { ++pressed; }, QColor(0xFF2C8CFF), QColor(0xFF0071FF), QIcon(), QSize(16, 16),
                    QStringLiteral("<b>Refresh</b>"), QMargins(2, 2, 2, 2));
  button.resize(button.sizeHint());
  // The 16 pixel icon and the 2 pixel margins make 20 a side; the other 8 come from the button
  // itself.
  EXPECT_EQ(button.sizeHint(), QSize(28, 28));
  EXPECT_EQ(button.fill(), QColor(0xFF2C8CFF));
  hover(button, true);
  EXPECT_EQ(button.fill(), QColor(0xFF0071FF));
  hover(button, false);
  EXPECT_EQ(button.fill(), QColor(0xFF2C8CFF));
  QTest::mouseClick(&button, Qt::LeftButton);
  EXPECT_EQ(pressed, 1);
  MenuButton inert(nullptr, QColor(0xFF2C8CFF), QColor(0xFF0071FF), QIcon(), QSize(16, 16), QString(), QMargins());
  EXPECT_FALSE(inert.isEnabled());
}

TEST(MenuButtonKit, TheWideButtonFollowsHoverAndPressAndShrinksLongTexts) {
  velmora::testing_qt::qt_app();
  int taps = 0;
  FixedWidthButton button([&] { ++taps; }, QStringLiteral("Install"));
  button.resize(button.sizeHint());
  EXPECT_EQ(button.width(), 150);
  EXPECT_EQ(button.borderColour(), QColor(Qt::white));
  EXPECT_EQ(button.fillColour(), QColor(Qt::transparent));
  hover(button, true);
  EXPECT_EQ(button.borderColour(), QColor(0xFF999999));
  // Press and release are sent apart so the pressed colours can be read in between. The hover from
  // above is still on, so this also shows that the pressed border wins over the hover border. The
  // tap is checked once the release has come.
  QTest::mousePress(&button, Qt::LeftButton);
  EXPECT_EQ(button.borderColour(), QColor(0xFF0071FF));
  EXPECT_EQ(button.fillColour(), QColor(0xFF0071FF));
  QTest::mouseRelease(&button, Qt::LeftButton);
  EXPECT_EQ(button.fillColour(), QColor(Qt::transparent));
  EXPECT_EQ(taps, 1);
  EXPECT_EQ(button.fontPixelSize(), 20);
  button.setText(QStringLiteral("Install and run the service"));
  EXPECT_LT(button.fontPixelSize(), 20);
  EXPECT_GE(button.fontPixelSize(), 12);
  // 200 wide letters cannot fit one line of a 150 pixel button even at the smallest size, so the
  // size must be exactly the floor of 12, where the text before it only had to land between 12 and
  // 20.
  button.setText(QString(200, QLatin1Char('W')));
  EXPECT_EQ(button.fontPixelSize(), 12);
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
