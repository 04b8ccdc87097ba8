// The upstream install page as the user meets it, against the stand-in core: the boxes the core's install options
// tick, the path it names, what "Accept and Install" hands the core, the frozen page afterwards, and the
// "Run without install" button the core may hide.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <cmath>
#include <memory>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"
#include "velmora/ui/desktop/pages/install_page.hpp"

namespace velmora::ui::desktop::pages {
namespace {

using nlohmann::json;

class InstallPageView : public testing_qt::WithQtApp, public bridge::testing::CoreFixture {
 protected:
  void SetUp() override {
    // The base set-up goes first because the next line already needs the backdoor.
    CoreFixture::SetUp();
    backdoor->parlane_test_set_app_name("Parlane");
  }
  void TearDown() override {
    // The page was given a raw pointer to the core, so it has to go before the base fixture takes
    // the core down.
    page.reset();
    CoreFixture::TearDown();
  }
  void open(bool dark = false) {
    // The new page is built before reset() deletes the old one, so widget pointers taken from an
    // earlier page are invalid after this line.
    page.reset(make_install_page(impl.get(), [this] { ++closes; }, {}, dark));
    page->resize(800, 600);
    page->show();
    testing_qt::spin_turns();
  }
  QCheckBox* box(const char* label) const {
    for (QCheckBox* b : page->findChildren<QCheckBox*>()) {
      if (b->text() == QString::fromUtf8(label)) return b;
    }
    // The ASSERT macros need a function returning void, so a missing label is reported this way.
    // Labels have to match the drawn text exactly, braces included.
    ADD_FAILURE() << "no box " << label;
    return nullptr;
  }
  QPushButton* button(const char* label) const {
    for (QPushButton* b : page->findChildren<QPushButton*>()) {
      if (b->text() == QString::fromUtf8(label)) return b;
    }
    ADD_FAILURE() << "no button " << label;
    return nullptr;
  }
  // The order is start menu, desktop, printer; the expected lists below rely on it.
  std::vector<bool> ticked() const {
    return {box("Create start menu shortcuts")->isChecked(), box("Create desktop icon")->isChecked(),
            box("Install {Parlane} Printer")->isChecked()};
  }

  std::unique_ptr<QWidget> page;
  int closes = 0;
};

// The defaults differ by box. The two shortcuts are ticked unless the value is "0", so a missing
// key or "no" ticks them; the printer is ticked only by "1", so "yes" leaves it clear.
TEST_F(InstallPageView, TheCoresOptionsTickTheBoxes) {
  const struct {
    json options;
    std::vector<bool> ticked;
  } cases[] = {
      {json{{"STARTMENUSHORTCUTS", "0"}, {"DESKTOPSHORTCUTS", "1"}, {"PRINTER", "0"}}, {false, true, false}},
      {json::object(), {true, true, false}},
      {json{{"PRINTER", "1"}}, {true, true, true}},
      {json{{"STARTMENUSHORTCUTS", "no"}, {"DESKTOPSHORTCUTS", "0"}, {"PRINTER", "yes"}}, {true, false, false}},
  };
  for (const auto& c : cases) {
    // The core answers with JSON as text, hence dump() inside the outer object. The answer is
    // scripted for one call, as each row brings its own.
    backdoor->script("install_install_options", json{{"result", c.options.dump()}, {"times", 1}});
    open();
    EXPECT_EQ(ticked(), c.ticked) << c.options.dump();
  }
}

TEST_F(InstallPageView, AcceptHandsTheChoiceToTheCoreAndFreezesThePage) {
  backdoor->script("install_install_path", json{{"result", "/opt/Parlane"}});
  // Only the start menu is named, so the desktop box starts ticked and the printer box clear by
  // default.
  backdoor->script("install_install_options", json{{"result", R"({"STARTMENUSHORTCUTS":"0"})"}});
  open();
  EXPECT_EQ(page->findChild<QLineEdit*>()->text(), QStringLiteral("/opt/Parlane"));
  EXPECT_TRUE(page->findChild<QLineEdit*>()->isReadOnly());
  auto* bar = page->findChild<QProgressBar*>();
  ASSERT_NE(bar, nullptr);
  EXPECT_FALSE(bar->isVisible()) << "no bar before installing";
  EXPECT_TRUE(button("Run without install")->isVisible()) << "the core does not ask to hide it";

  box("Install {Parlane} Printer")->click();
  // Two clicks bring the desktop box back to ticked, which shows that a row toggles rather than
  // just sets.
  box("Create desktop icon")->click();
  box("Create desktop icon")->click();
  EXPECT_EQ(ticked(), (std::vector<bool>{false, true, true}));
  button("Accept and Install")->click();
  settle();
  const json calls = backdoor->calls_of("install_install_me");
  ASSERT_EQ(calls.size(), 1u);
  // Each ticked option adds a space and its name, so the text begins with a space; the start menu,
  // unticked, leaves no trace.
  EXPECT_EQ(calls[0]["args"]["options"], " desktopicon printer");
  EXPECT_EQ(calls[0]["args"]["path"], "/opt/Parlane");
  EXPECT_TRUE(bar->isVisible());

  // Installing: every button and row is frozen; the core ends the application.
  for (const char* label : {"Change Path", "Cancel", "Accept and Install", "Run without install"}) {
    EXPECT_FALSE(button(label)->isEnabled()) << label;
  }
  // The boxes are not among the controls checked as disabled above, so a click is tried and the
  // ticks are compared afterwards.
  box("Create start menu shortcuts")->click();
  button("Cancel")->click();
  button("Accept and Install")->click();
  button("Run without install")->click();
  settle();
  EXPECT_EQ(ticked(), (std::vector<bool>{false, true, true})) << "rows do nothing while installing";
  EXPECT_EQ(closes, 0) << "Cancel does nothing while installing";
  // The single call is the one made before the freeze; a second would mean that the later click
  // got through.
  EXPECT_EQ(backdoor->calls_of("install_install_me").size(), 1u);
  EXPECT_TRUE(backdoor->calls_of("install_run_without_install").empty());
}

TEST_F(InstallPageView, CancelClosesAndTheCoreDecidesOnRunWithoutInstall) {
  open();
  button("Run without install")->click();
  settle();
  EXPECT_EQ(backdoor->calls_of("install_run_without_install").size(), 1u);
  button("Cancel")->click();
  // The callback runs within the click itself, so no settle() is needed before reading the count.
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(backdoor->calls_of("install_install_me").empty());

  // The answer is read in the opposite sense to the call's name: true hides the button. A new page
  // is opened to pick it up.
  backdoor->script("install_show_run_without_install", json{{"result", true}});
  open();
  EXPECT_FALSE(button("Run without install")->isVisible()) << "hidden while the core answers true";
  EXPECT_TRUE(button("Accept and Install")->isVisible());
}

// The agreement box: inside its grey border and 12 of padding its fill is grey 100 under a light theme and
// 0x8757575A over the page under a dark one; the tip is beside the info icon and the licence link below it, whose
// tooltip names the privacy page.
TEST_F(InstallPageView, TheAgreementBoxFillsByTheThemeModeAndLinksTheLicence) {
  for (const bool dark : {false, true}) {
    open(dark);
    auto* box = page->findChild<QFrame*>(QStringLiteral("agreement"));
    ASSERT_NE(box, nullptr);
    const QImage picture = page->grab().toImage();
    // Five pixels in from the left edge is past the border but still within the padding of 12, so
    // no icon or text covers the sampled point.
    const QPoint inside = box->mapTo(page.get(), QPoint(5, box->height() / 2));
    const QPoint outside = box->mapTo(page.get(), QPoint(-5, box->height() / 2));
    const QColor fill = picture.pixelColor(inside);
    const QColor under = picture.pixelColor(outside);
    QColor expected(0xF5, 0xF5, 0xF5);
    if (dark) {
      // 0x87 is 135, so the fill weighs 135/255, about 0.53. Over a page red of 48, for example,
      // 0x57 (87) gives 87 * 0.53 + 48 * 0.47, about 69.
      const double a = 0x87 / 255.0;
      expected = QColor(static_cast<int>(std::lround(0x57 * a + under.red() * (1 - a))),
                        static_cast<int>(std::lround(0x57 * a + under.green() * (1 - a))),
                        static_cast<int>(std::lround(0x5A * a + under.blue() * (1 - a))));
    }
    EXPECT_NEAR(fill.red(), expected.red(), 1) << (dark ? "dark" : "light");
    EXPECT_NEAR(fill.green(), expected.green(), 1) << (dark ? "dark" : "light");
    EXPECT_NEAR(fill.blue(), expected.blue(), 1) << (dark ? "dark" : "light");
    EXPECT_EQ(box->layout()->contentsMargins(), QMargins(12, 12, 12, 12));
    auto* icon = box->findChild<QLabel*>(QStringLiteral("agreementIcon"));
    auto* tip = box->findChild<QLabel*>(QStringLiteral("agreementTip"));
    auto* link = box->findChild<QLabel*>(QStringLiteral("agreementLink"));
    ASSERT_TRUE(icon && tip && link);
    EXPECT_EQ(icon->size(), QSize(32, 32));
    EXPECT_EQ(tip->text(), QStringLiteral("agreement_tip"));
    EXPECT_LT(icon->geometry().right(), tip->geometry().left()) << "the tip is beside the icon";
    // QRect::bottom() is the last row inside the rectangle, so a difference of 13 means 12 free
    // rows. A tip at top 0 with height 20 has its bottom at 19, and a link at 32 just meets the
    // limit.
    EXPECT_GE(link->geometry().top() - tip->geometry().bottom(), 13) << "the link is 13 below the tip";
    EXPECT_TRUE(link->text().contains(QStringLiteral(">End-user license agreement</a>")));
    EXPECT_TRUE(link->toolTip().endsWith(QStringLiteral("/privacy.html")));
  }
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
