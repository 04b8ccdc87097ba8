// The preference kit's groups and choices offscreen: the row form's stacking rule, radios that flow on one line
// even in row form, the service's two controls on one line (three in a column), a select that calls back also for
// the current value and does nothing when closed without a choice, a radio without a callback that ignores its
// row, the options grid's columns and cells, the pair's breakpoint, the recording options two to a line, the
// recording directory's two forms and the access layout's body that takes the rest.

#include <gtest/gtest.h>

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/colors.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/desktop/widgets/preference_kit.hpp"
#include "velmora/ui/desktop/widgets/preference_sections.hpp"
#include "velmora/ui/desktop/widgets/velmora_theme.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

// Builds the kit's widgets, gives them a size, shows them, lets the posted events run and then
// reads back positions, states or drawn pixels. The application object has to exist before the
// first widget, and geometry is read only after settling, since layouts act on posted events.
// Callbacks write into vectors local to each test, so apart from the application nothing carries
// over from one test to the next. The row-form rules are plain functions and are checked without
// widgets.
common::ThemeData section_theme() { return VelmoraTheme::of(ThemeContext{common::MyTheme::lightTheme()}); }

// A fixed size sets minimum and maximum alike, so a layout can move the box but not stretch it.
// Tests that measure widths handed out by a container lift these limits first. The box starts
// without a parent.
QWidget* sized_box(int w, int h) {
  auto* box = new QWidget();
  box->setFixedSize(w, h);
  return box;
}

// Handling one layout event can post another, for instance when a resize makes a section change
// its form, so a single pass may not be enough. It does not wait for timers, so nothing here may
// depend on time passing.
void settle_sections() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// The chosen radio's dot against the field inside its ring, measured on the drawn pixels in both looks: at least
// 3:1 (the platform style's dot stood at 1.3:1 in the dark look).
TEST(PreferenceSections, TheChosenRadiosDotStandsOutFromItsRingInBothLooks) {
  velmora::testing_qt::qt_app();
  for (bool dark : {false, true}) {
    const common::ThemeData theme =
        VelmoraTheme::of(ThemeContext{dark ? common::MyTheme::darkTheme() : common::MyTheme::lightTheme()});
    // The radio's own value equals the current one, so its dot is drawn. The callback does nothing
    // but must be there: with a null one the radio would be disabled and drawn in that state.
    VelmoraPreferenceRadio radio(theme, "Dark", "dark", "dark", [](const std::string&) {});
    radio.resize(200, 32);
    radio.show();
    settle_sections();
    QRadioButton* button = radio.radio();
    const QImage picture = button->grab().toImage();
    const QPoint centre(button->width() / 2, button->height() / 2);
    const common::Argb dot = picture.pixelColor(centre).rgba();
    // Six pixels right of the middle has to fall between the dot and the ring. If the dot or ring
    // changes size, this offset must follow, or the ratio compares the wrong colours.
    const common::Argb field = picture.pixelColor(centre + QPoint(6, 0)).rgba();
    const double ratio = common::contrast_ratio(dot, field);
    // The hex flag stays set on the message stream, so both colours print in hex.
    EXPECT_GE(ratio, 3.0) << (dark ? "dark" : "light") << ": dot " << std::hex << dot << " on " << field;
    // Writes the measured ratio to the test report on a pass too, so a slow drift towards 3 can be
    // seen.
    RecordProperty(dark ? "dark_dot_contrast" : "light_dot_contrast", std::to_string(ratio));
  }
}

// The same for a toggle that is on: its mark against the filled box.
TEST(PreferenceSections, AnOnToggleShowsItsMarkOnItsBoxInBothLooks) {
  velmora::testing_qt::qt_app();
  for (bool dark : {false, true}) {
    const common::ThemeData theme =
        VelmoraTheme::of(ThemeContext{dark ? common::MyTheme::darkTheme() : common::MyTheme::lightTheme()});
    VelmoraPreferenceToggle toggle(theme, "Enable audio", true, [](bool) {});
    toggle.resize(200, 32);
    toggle.show();
    settle_sections();
    const QImage picture = toggle.box()->grab().toImage();
    const QPoint centre(toggle.box()->width() / 2, toggle.box()->height() / 2);
    // The box's fill is read up and right of the middle, at a point the mark must leave free,
    // because each pixel below is compared with it.
    const common::Argb box = picture.pixelColor(centre + QPoint(6, -6)).rgba();
    // Two equal colours have a ratio of 1, so a box without a visible mark stays at 1 and fails.
    double best = 1;
    for (int y = 0; y < picture.height(); ++y) {
      for (int x = 0; x < picture.width(); ++x) {
        // Only the 15 by 15 square round the middle counts, which keeps the box's border and the
        // surroundings from passing as the mark. The best pixel decides, as smoothed edges blend
        // into the fill.
        if (std::abs(x - centre.x()) > 7 || std::abs(y - centre.y()) > 7) continue;
        best = std::max(best, common::contrast_ratio(picture.pixelColor(x, y).rgba(), box));
      }
    }
    EXPECT_GE(best, 3.0) << (dark ? "dark" : "light") << ": box " << std::hex << box;
    RecordProperty(dark ? "dark_check_contrast" : "light_check_contrast", std::to_string(best));
  }
}

TEST(PreferenceSectionRules, TheRowFormStacksWhenNarrowLargeOrHoldingAGrid) {
  struct Case {
    double width, scale;
    bool grid, stacked;
  };
  // The limit of 640 does not grow with the text: 700 at 1.3 stays in a row. Above 1.3 a width of
  // 700 stacks while 780 does not, even at 1.5, so enough room outweighs large text. A grid stacks
  // at a width of 1000 too.
  for (const Case& c : std::vector<Case>{{639, 1, false, true}, {640, 1, false, false}, {700, 1.31, false, true},
                                         {700, 1.3, false, false}, {780, 1.5, false, false}, {1000, 1, true, true}}) {
    EXPECT_EQ(section_row_stacked(c.width, c.scale, c.grid), c.stacked) << c.width << " " << c.scale;
  }
  // The shift is looked up by the label as shown, not by the section's key: the second label is
  // what the "Theme" section displays.
  EXPECT_EQ(section_label_shift("后台服务"), 8);
  EXPECT_EQ(section_label_shift("外观模式"), 12);
}

TEST(PreferenceSections, RadiosFlowOnOneLineInRowFormAndAChoiceCallsBackWithItsValue) {
  velmora::testing_qt::qt_app();
  std::vector<std::string> chosen;
  // Each radio keeps a copy of this callback, which refers to the vector, so the vector is
  // declared before the section and outlives it.
  auto on = [&chosen](const std::string& v) { chosen.push_back(v); };
  std::vector<QWidget*> radios = {new VelmoraPreferenceRadio(section_theme(), "Light", "light", "dark", on),
                                  new VelmoraPreferenceRadio(section_theme(), "Dark", "dark", "dark", on),
                                  new VelmoraPreferenceRadio(section_theme(), "Follow System", "system", "dark", on)};
  VelmoraSettingsSection section(section_theme(), "Theme", radios, SectionPlace::row);
  section.resize(820, 120);
  section.show();
  settle_sections();
  EXPECT_FALSE(section.stacked());
  EXPECT_EQ(section.label()->text(), QStringLiteral("外观模式"));
  EXPECT_EQ(section.label()->parentWidget()->width(), 160);
  EXPECT_EQ(radios[0]->y(), radios[2]->y()) << "one line";
  EXPECT_EQ(radios[1]->x() - (radios[0]->x() + radios[0]->width()), 12);
  auto* dark = static_cast<VelmoraPreferenceRadio*>(radios[1]);
  EXPECT_TRUE(dark->radio()->isChecked());
  // The row anywhere, or the radio itself: the radio's value; the dot waits for the owner's rebuild.
  QTest::mouseClick(radios[0], Qt::LeftButton, {}, QPoint(radios[0]->width() - 3, 10));
  static_cast<VelmoraPreferenceRadio*>(radios[2])->radio()->click();
  EXPECT_EQ(chosen, (std::vector<std::string>{"light", "system"}));
  // A plain radio button checks itself when clicked. Here the state must go back to what the
  // current value given at construction says, which is still "dark".
  EXPECT_FALSE(static_cast<VelmoraPreferenceRadio*>(radios[2])->radio()->isChecked());
  // Narrow: the label above the body.
  section.resize(600, 200);
  settle_sections();
  // 600 is under the limit of 640, so the section stacks although it was built for the row place:
  // the form is chosen again on a resize.
  EXPECT_TRUE(section.stacked());

  // Without a callback: disabled, the row ignores presses.
  VelmoraPreferenceRadio still(section_theme(), "Dark", "dark", "light", nullptr);
  still.resize(200, 30);
  still.show();
  QTest::mouseClick(&still, Qt::LeftButton, {}, QPoint(150, 10));
  EXPECT_FALSE(still.isEnabled());
  EXPECT_FALSE(still.radio()->isEnabled());
  EXPECT_EQ(chosen.size(), 2u);
}

TEST(PreferenceSections, TheServiceRowHoldsTwoControlsOnOneLineAndThreeInAColumn) {
  velmora::testing_qt::qt_app();
  QWidget* wide = sized_box(200, 30);
  QWidget* trailing = sized_box(80, 30);
  VelmoraSettingsSection two(section_theme(), "Service", {wide, trailing}, SectionPlace::row);
  two.resize(900, 80);
  two.show();
  settle_sections();
  EXPECT_EQ(wide->y(), trailing->y());
  EXPECT_GT(trailing->x(), wide->x());
  std::vector<QWidget*> three = {sized_box(200, 30), sized_box(80, 30), sized_box(80, 30)};
  VelmoraSettingsSection column(section_theme(), "Service", three, SectionPlace::row);
  column.resize(900, 400);
  column.show();
  settle_sections();
  // As a parent layout does once the section turned to its side-by-side form: the height it now asks for.
  column.resize(900, column.sizeHint().height());
  settle_sections();
  EXPECT_EQ(three[0]->x(), three[1]->x());
  EXPECT_EQ(three[1]->y() - (three[0]->y() + three[0]->height()), 3) << "grouped: 3 apart";
}

TEST(PreferenceSections, ASelectCallsBackForEveryChosenValueAndNothingWhenClosedEmpty) {
  velmora::testing_qt::qt_app();
  std::vector<std::string> chosen;
  VelmoraPreferenceSelect select(section_theme(), {"Default", "English", "中文"}, "English",
                                 [&chosen](const std::string& v) { chosen.push_back(v); });
  select.resize(300, select.sizeHint().height());
  select.show();
  EXPECT_GE(select.height(), 48);
  QTest::mouseClick(&select, Qt::LeftButton);
  QMenu* menu = select.menu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->width(), 300);
  // Stops the test here on a wrong count, because the next lines index into the list.
  ASSERT_EQ(menu->actions().size(), 3);
  EXPECT_TRUE(menu->actions()[1]->isChecked()) << "the current value is marked";
  EXPECT_FALSE(menu->actions()[0]->isChecked());
  menu->actions()[1]->trigger();
  // Triggering an action from code does not close its menu as a user's click would, so it is
  // hidden by hand, and settled before the select is opened again.
  menu->hide();
  settle_sections();
  EXPECT_EQ(chosen, (std::vector<std::string>{"English"})) << "the current value again still calls back";
  select.open();
  ASSERT_NE(select.menu(), nullptr);
  select.menu()->hide();
  settle_sections();
  EXPECT_EQ(select.menu(), nullptr);
  EXPECT_EQ(chosen.size(), 1u) << "closed without a choice";

  // The null callback is what makes this select fixed: it is disabled, and a press opens no menu.
  VelmoraPreferenceSelect fixed(section_theme(), {"A", "B"}, "A", nullptr);
  fixed.show();
  QTest::mouseClick(&fixed, Qt::LeftButton);
  EXPECT_EQ(fixed.menu(), nullptr);
  EXPECT_FALSE(fixed.isEnabled());
}

TEST(PreferenceSections, TheGridThePairAndTheRecordingOptionsFollowTheirWidths) {
  velmora::testing_qt::qt_app();
  std::vector<QWidget*> cells = {sized_box(10, 30), sized_box(10, 30), sized_box(10, 30)};
  // Frees the width so that the grid decides it, and keeps the height at 30 so that row positions
  // can be worked out.
  for (QWidget* cell : cells) cell->setMinimumSize(0, 30), cell->setMaximumSize(QWIDGETSIZE_MAX, 30);
  VelmoraPreferenceOptions grid(cells, 3);
  grid.resize(700, 100);
  grid.show();
  settle_sections();
  EXPECT_EQ(grid.columns(), 2) << "3 asked, below 800";
  // (700 - 20) / 2 = 340, so the second cell starts at 340 + 20 = 360. The third wraps to the next
  // row at 30 + 4 = 34.
  EXPECT_EQ(cells[0]->width(), 340);
  EXPECT_EQ(cells[1]->x(), 360);
  EXPECT_EQ(cells[2]->y(), 34) << "rows 4 apart";
  grid.resize(900, 100);
  settle_sections();
  EXPECT_EQ(grid.columns(), 3);
  grid.resize(679, 100);
  settle_sections();
  EXPECT_EQ(grid.columns(), 1);
  EXPECT_EQ(cells[0]->width(), 679);

  QWidget* a = sized_box(10, 40);
  QWidget* b = sized_box(10, 60);
  // The heights of 40 and 60 are already in force from the fixed size, so they can be read before
  // anything is shown.
  for (QWidget* w : {a, b}) w->setMinimumSize(0, w->height()), w->setMaximumSize(QWIDGETSIZE_MAX, w->height());
  VelmoraSettingsPair pair(a, b);
  pair.resize(820, 100);
  pair.show();
  settle_sections();
  EXPECT_TRUE(pair.sideBySide());
  EXPECT_EQ(a->width(), 400);
  EXPECT_EQ(b->x(), 420);
  // Side by side the taller child decides, 60. Stacked, the heights and the gap add up: 40 + 20 +
  // 60 = 120.
  EXPECT_EQ(pair.heightForWidth(820), 60);
  pair.resize(819, 200);
  settle_sections();
  EXPECT_FALSE(pair.sideBySide());
  EXPECT_EQ(b->y(), 60) << "stacked with the gap";
  EXPECT_EQ(pair.heightForWidth(819), 120);

  std::vector<QWidget*> recording = {sized_box(10, 30), sized_box(10, 30)};
  for (QWidget* w : recording) w->setMinimumSize(0, 30), w->setMaximumSize(QWIDGETSIZE_MAX, 30);
  // The recording flag swaps the grid's rules for its own: a gap of 8 instead of 20, and two to a
  // line from 360, where the plain grid needs 680.
  VelmoraPreferenceOptions options(recording, 2, false, /*recording=*/true);
  options.resize(360, 100);
  options.show();
  settle_sections();
  EXPECT_EQ(options.columns(), 2) << "2 × 176 + 8";
  EXPECT_EQ(recording[0]->width(), 176);
  EXPECT_EQ(recording[1]->x(), 184);
  options.resize(359, 100);
  settle_sections();
  EXPECT_EQ(options.columns(), 1);
}

TEST(PreferenceSections, TheRecordingDirectoryAndTheAccessLayout) {
  velmora::testing_qt::qt_app();
  auto* path = new QLabel(QStringLiteral("/home/ada/Videos"));
  auto* change = new QPushButton(QStringLiteral("Change"));
  // The pointer owns the returned widget. The label and button are placed inside it, so they are
  // read only while it lives.
  std::unique_ptr<QWidget> product_form(make_recording_directory(section_theme(), "Directory", path, change, true));
  product_form->resize(600, 100);
  product_form->show();
  settle_sections();
  EXPECT_NE(product_form->findChild<QLabel*>(QStringLiteral("velmoraFolderSymbol")), nullptr);
  EXPECT_GE(change->y(), path->y() + path->height() + 12) << "the button below";
  EXPECT_EQ(change->x(), 32);
  auto* path2 = new QLabel(QStringLiteral("/tmp"));
  auto* change2 = new QPushButton(QStringLiteral("Change"));
  std::unique_ptr<QWidget> standard(make_recording_directory(section_theme(), "Directory", path2, change2, false));
  standard->resize(600, 40);
  standard->show();
  settle_sections();
  // The symbol is looked up by object name. If that name changes, this check would still pass, and
  // only the product form's check above would notice.
  EXPECT_EQ(standard->findChild<QLabel*>(QStringLiteral("velmoraFolderSymbol")), nullptr);
  EXPECT_GT(change2->x(), path2->x()) << "one line";

  auto* header = new QLabel(QStringLiteral("远程修改设置需先验证管理员身份。"));
  auto* body = new QWidget();
  std::unique_ptr<QWidget> access(make_settings_access_layout(header, body));
  access->resize(500, 600);
  access->show();
  settle_sections();
  EXPECT_LT(header->y(), body->y());
  // The plain body asks for no height of its own, so reaching 600 shows that the layout gives it
  // the spare room and leaves no margin below.
  EXPECT_EQ(body->y() + body->height(), 600) << "the body fills the rest";
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
