// The install page's rules: options from the core's install options, the options string, the frozen page after
// "Accept and Install" and the picked folder.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/pages/install_page.hpp"

namespace velmora::ui::desktop::pages {
namespace {

TEST(InstallPage, OptionsFromTheCoreAndTheOptionsString) {
  InstallPageState state("/opt/x", R"({"STARTMENUSHORTCUTS":"0","DESKTOPSHORTCUTS":"1","PRINTER":"0"})");
  EXPECT_FALSE(state.startMenuShortcuts().get());
  EXPECT_TRUE(state.desktopIcon().get());
  EXPECT_FALSE(state.printer().get());
  InstallPageState missing("/opt/x", "{}");
  EXPECT_TRUE(missing.startMenuShortcuts().get());
  EXPECT_TRUE(missing.desktopIcon().get());
  EXPECT_FALSE(missing.printer().get());
  missing.toggle(missing.startMenuShortcuts());
  missing.toggle(missing.desktopIcon());
  missing.toggle(missing.printer());
  EXPECT_EQ(missing.optionsString(), " printer");
  InstallPageState unticked("/opt/x", R"({"STARTMENUSHORTCUTS":"0","DESKTOPSHORTCUTS":"0","PRINTER":"0"})");
  EXPECT_EQ(unticked.optionsString(), "") << "no box ticked sends the empty text";
  InstallPageState none("", "not json");
  EXPECT_EQ(none.optionsString(), " startmenu desktopicon");
}

TEST(InstallPage, AcceptFreezesThePageAndAPickedFolderTakesTheAppName) {
  InstallPageState state("/opt/x", "{}");
  state.pickedFolder(std::nullopt, "Parlane");
  EXPECT_EQ(state.path().get(), "/opt/x") << "a cancelled picker changes nothing";
  state.pickedFolder(std::string("/Applications"), "Parlane");
  EXPECT_EQ(state.path().get(), "/Applications/Parlane");
  const auto [options, path] = state.install();
  EXPECT_EQ(options, " startmenu desktopicon");
  EXPECT_EQ(path, "/Applications/Parlane");
  EXPECT_FALSE(state.buttonsEnabled().get());
  EXPECT_TRUE(state.showProgress().get());
  state.toggle(state.printer());
  EXPECT_FALSE(state.printer().get()) << "rows do nothing after Accept and Install";
}

// The licence notice as the page draws it: a box with a grey border filled with Material grey 100 (#F5F5F5) in the
// light mode and with 0x8757575A (#57575A at 53 %) over the page in the dark one, an info icon of 32, and the link
// to the licence with the privacy page as its tooltip; the four buttons carry their icons.
TEST(InstallPage, TheLicenceNoticeIsFilledByTheThemesModeAndTheButtonsCarryIcons) {
  velmora::testing_qt::qt_app();
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    std::unique_ptr<QWidget> page(make_install_page(nullptr, {}, {}, dark));
    page->resize(800, 600);
    page->show();
    QApplication::processEvents();
    auto* box = page->findChild<QFrame*>(QStringLiteral("agreement"));
    ASSERT_NE(box, nullptr);
    const QImage whole = page->grab().toImage();
    const QPoint inside = box->mapTo(page.get(), QPoint(box->width() / 2, 4));
    const QPoint outside = box->mapTo(page.get(), QPoint(box->width() / 2, -6));
    const QColor under = whole.pixelColor(outside);
    const QColor drawn = whole.pixelColor(inside);
    auto blend = [](int over, int base) { return (over * 135 + base * (255 - 135)) / 255; };
    const QColor want = dark ? QColor(blend(0x57, under.red()), blend(0x57, under.green()), blend(0x5A, under.blue()))
                             : QColor(0xF5, 0xF5, 0xF5);
    EXPECT_NEAR(drawn.red(), want.red(), 2);
    EXPECT_NEAR(drawn.green(), want.green(), 2);
    EXPECT_NEAR(drawn.blue(), want.blue(), 2);
    auto* icon = page->findChild<QLabel*>(QStringLiteral("agreementIcon"));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->pixmap().size(), QSize(32, 32));
    auto* link = page->findChild<QLabel*>(QStringLiteral("agreementLink"));
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->text().contains(QStringLiteral("End-user license agreement")));
    EXPECT_TRUE(link->toolTip().endsWith(QStringLiteral("/privacy.html")));
    const QList<QPushButton*> buttons = page->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 4);
    for (QPushButton* b : buttons) EXPECT_FALSE(b->icon().isNull()) << b->text().toStdString();
  }
}

// After "Accept and Install" the progress bar fills the row's width left of the buttons.
TEST(InstallPage, TheProgressBarFillsTheRowLeftOfTheButtons) {
  velmora::testing_qt::qt_app();
  std::unique_ptr<QWidget> page(make_install_page(nullptr, {}, {}));
  page->resize(800, 600);
  page->show();
  QApplication::processEvents();
  auto* bar = page->findChild<QProgressBar*>();
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isHidden());
  QPushButton* accept = nullptr;
  QPushButton* leftmost = nullptr;
  for (QPushButton* b : page->findChildren<QPushButton*>()) {
    if (b->text() == QStringLiteral("Accept and Install")) accept = b;
    if (b->text() == QStringLiteral("Cancel")) leftmost = b;
  }
  ASSERT_TRUE(accept && leftmost);
  accept->click();
  QApplication::processEvents();
  ASSERT_TRUE(bar->isVisible());
  const int gap = leftmost->geometry().left() - bar->geometry().right();
  EXPECT_GE(gap, 0);
  EXPECT_LE(gap, 20) << "the bar reaches the buttons";
  EXPECT_LE(bar->geometry().left(), 60) << "from the page's left padding";
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
