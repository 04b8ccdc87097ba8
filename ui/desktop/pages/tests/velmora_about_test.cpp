// The product's about page and licences page offscreen: the table and layout rules, the version line and badge,
// the licence entries' texts, and the licences page's list, detail and way back.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/desktop/pages/velmora_about.hpp"
#include "velmora/ui/desktop/pages/velmora_licenses.hpp"
#include "velmora/ui/desktop/widgets/velmora_theme.hpp"

namespace velmora::ui::desktop::pages {
namespace {

using platform::ui_engine::LicenseEntry;
using platform::ui_engine::LicenseParagraph;

// Derived from the light theme, so the widgets below are built with the same look whatever the
// desktop's own setting is.
common::ThemeData product_theme() {
  return widgets::VelmoraTheme::of(widgets::ThemeContext{common::MyTheme::lightTheme()});
}

// Two entries name "libshared" (one of them also "Zeta"); "alpha" has one, with centred and deep paragraphs.
LicenseRegistry sample_registry() {
  // "alpha" stands between the two "libshared" entries, so a table that gathers them has to keep
  // registry order across a gap. Levels -1 and 7 lie outside the steps that indent: -1 is the
  // centred paragraph, 7 is deeper than the cap.
  return {LicenseEntry{{"libshared", "Zeta"}, {{"MIT first", 0}}},
          LicenseEntry{{"alpha"}, {{"Title", -1}, {"Deep", 7}, {"One", 1}}},
          LicenseEntry{{"libshared"}, {{"BSD second", 0}}}};
}

// Collects in the order findChildren walks the object tree, so expected lists must follow the
// layout's creation order. isVisibleTo(root) leaves out labels that are hidden themselves or sit
// in a hidden parent below root. A hidden label and one that was never made both give an empty
// list.
std::vector<std::string> texts_of(QWidget* root, const char* name) {
  std::vector<std::string> texts;
  for (auto* label : root->findChildren<QLabel*>(QString::fromLatin1(name))) {
    if (label->isVisibleTo(root)) texts.push_back(label->text().toStdString());
  }
  return texts;
}

class AboutTest : public testing_qt::WithQtApp, public testing::Test {};

TEST_F(AboutTest, TheTableListsAnEntryUnderEachPackageItNamesAndTheRulesHold) {
  const LicenseTable table = build_license_table(sample_registry());
  // Asserted rather than expected, because the next check indexes the list.
  ASSERT_EQ(table.at("libshared").size(), 2u);
  EXPECT_EQ(table.at("libshared")[0].paragraphs[0].text, "MIT first") << "registry order";
  EXPECT_EQ(table.at("Zeta").size(), 1u);
  // Plain byte order would put "Zeta" first, since 'Z' (0x5A) sorts before 'a' (0x61). The empty
  // query keeps all three names.
  EXPECT_EQ(filter_license_packages(table, ""), (std::vector<std::string>{"alpha", "libshared", "Zeta"}))
      << "sorted by lower-case forms";
  // The upper-case "ZE" has to find "Zeta", so matching ignores case as the sorting does.
  EXPECT_EQ(filter_license_packages(table, "ZE"), (std::vector<std::string>{"Zeta"}));
  EXPECT_TRUE(filter_license_packages(table, "nothing").empty());
  // Wide with nothing selected: the first name, even when the query would hide it; narrow: none.
  EXPECT_EQ(shown_license_package(table, std::nullopt, true), "alpha");
  EXPECT_EQ(shown_license_package(table, std::nullopt, false), std::nullopt);
  EXPECT_EQ(shown_license_package(table, std::string("Zeta"), false), "Zeta");
  // An empty table has no first name to fall back on, even when wide.
  EXPECT_EQ(shown_license_package(LicenseTable{}, std::nullopt, true), std::nullopt);
  // Each level adds 16 up to level 4, so 7 gives 4 * 16 = 64 like 4 itself. The centred level -1
  // gives 0, not -16.
  const struct {
    int level, indent;
  } indents[] = {{-1, 0}, {0, 0}, {1, 16}, {4, 64}, {7, 64}};
  for (const auto& c : indents) EXPECT_EQ(license_paragraph_indent(c.level), c.indent) << c.level;
  // The limit is inclusive: 720 is already wide.
  EXPECT_TRUE(licenses_page_wide(720));
  EXPECT_FALSE(licenses_page_wide(719));
  // The arguments are wide, then whether a package is selected. Only a narrow page with a
  // selection has a list to go back to; in the other cases the button leaves the page, and its
  // label says so.
  EXPECT_EQ(licenses_back_label(false, true), "组件列表");
  EXPECT_EQ(licenses_back_label(true, true), "开源与许可");
  EXPECT_EQ(licenses_back_label(false, false), "开源与许可");
}

TEST_F(AboutTest, TheLicencesPageListsCountsAndShowsEveryEntryOfThePackageWithADivider) {
  int loads = 0;
  VelmoraLicensesPage page({product_theme(), [&loads] { ++loads; return LicenseRegistryResult(sample_registry()); },
                            [] {}});
  page.resize(1000, 700);
  page.show();
  // Checked before the event loop turns: the registry is read in a later turn, so the page can
  // first paint its waiting text. The same label name also carries the no-match and failure
  // messages.
  EXPECT_EQ(texts_of(&page, "licensesEmpty"), std::vector<std::string>{"正在读取许可…"});
  testing_qt::spin_turns();
  ASSERT_TRUE(page.loaded());
  EXPECT_EQ(loads, 1);
  // Wide, nothing selected: the first package is shown and its row highlighted.
  EXPECT_EQ(texts_of(&page, "licensesHeading"), std::vector<std::string>{"alpha"});
  std::vector<QPushButton*> rows;
  for (auto* row : page.findChildren<QPushButton*>(QStringLiteral("licensesRow"))) {
    if (row->isVisibleTo(&page)) rows.push_back(row);
  }
  // The rows follow the sorted names: alpha, libshared, Zeta. So rows[1] is "libshared", and the
  // count is asserted before any row is indexed.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0]->isChecked());
  QTest::mouseClick(rows[1], Qt::LeftButton);
  testing_qt::spin_turns();
  EXPECT_EQ(page.selected(), "libshared");
  EXPECT_EQ(texts_of(&page, "licensesCount"), std::vector<std::string>{"2 份原始许可"});
  EXPECT_EQ(texts_of(&page, "licensesParagraph"), (std::vector<std::string>{"MIT first", "BSD second"}));
  int dividers = 0;
  for (auto* d : page.findChildren<QFrame*>(QStringLiteral("licensesDivider"))) {
    if (d->isVisibleTo(&page)) {
      ++dividers;
      EXPECT_EQ(d->height(), 32);
    }
  }
  // Two entries give two dividers, so each entry has its own; a divider only between entries would
  // give one.
  EXPECT_EQ(dividers, 2);
  bool counted = false;
  // Any label in the row may carry the count, so the row's inner layout can change. The row
  // pointer was taken before the click, so this also needs the page to keep its row buttons when
  // the selection changes.
  for (auto* label : rows[1]->findChildren<QLabel*>()) counted |= label->text() == QStringLiteral("2 份许可");
  EXPECT_TRUE(counted);
  // A query that hides everything: the match message; the detail stays.
  page.setQuery("ZZZ");
  testing_qt::spin_turns();
  EXPECT_EQ(texts_of(&page, "licensesEmpty"), std::vector<std::string>{"没有匹配的组件"});
  EXPECT_EQ(texts_of(&page, "licensesHeading"), std::vector<std::string>{"libshared"});
}

TEST_F(AboutTest, ANarrowPageShowsTheDetailAloneAndTheBackButtonReturnsToTheListThenCloses) {
  int closes = 0;
  VelmoraLicensesPage page({product_theme(), [] { return LicenseRegistryResult(sample_registry()); },
                            [&closes] { ++closes; }});
  page.resize(1000, 700);
  page.show();
  testing_qt::spin_turns();
  // Selected while wide, then narrowed to 600, below the 720 limit: the selection has to survive
  // the change of layout.
  page.select(std::string("alpha"));
  page.resize(600, 700);
  testing_qt::spin_turns();
  EXPECT_EQ(page.backButton()->text(), QStringLiteral("← 组件列表"));
  EXPECT_TRUE(texts_of(&page, "licensesEmpty").empty());
  // The search field still exists but is hidden with the list; the later check finds it visible
  // again.
  EXPECT_EQ(page.findChild<QLineEdit*>(QStringLiteral("licensesSearch"))->isVisibleTo(&page), false);
  // The centred paragraph and the deep one, indented like level 4.
  for (auto* label : page.findChildren<QLabel*>(QStringLiteral("licensesParagraph"))) {
    if (!label->isVisibleTo(&page)) continue;
    if (label->text() == QStringLiteral("Title")) {
      EXPECT_TRUE(label->alignment() & Qt::AlignHCenter);
    }
    if (label->text() == QStringLiteral("Deep")) {
      EXPECT_EQ(label->contentsMargins().left(), 64);
    }
  }
  QTest::mouseClick(page.backButton(), Qt::LeftButton);
  testing_qt::spin_turns();
  // The first click only clears the selection, and the button's text then changes to name what the
  // next click does.
  EXPECT_EQ(page.selected(), std::nullopt);
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(page.backButton()->text(), QStringLiteral("← 开源与许可"));
  EXPECT_TRUE(page.findChild<QLineEdit*>(QStringLiteral("licensesSearch"))->isVisibleTo(&page));
  QTest::mouseClick(page.backButton(), Qt::LeftButton);
  // No turn of the event loop comes before this check, so the close callback has to run within the
  // click.
  EXPECT_EQ(closes, 1);
}

TEST_F(AboutTest, AFailingRegistryShowsItsMessageAndNoDetail) {
  VelmoraLicensesPage page({product_theme(),
                            [] {
                              return LicenseRegistryResult(velmora::err(platform::ui_engine::LicenseFailure{
                                  platform::ui_engine::LicenseError::unreadable, "none"}));
                            },
                            [] {}});
  page.resize(1000, 700);
  page.show();
  testing_qt::spin_turns();
  // The failure's own detail, "none", is not shown; the user gets a fixed message.
  EXPECT_EQ(texts_of(&page, "licensesEmpty"),
            std::vector<std::string>{"许可暂时无法读取。请查看安装包中的许可文件。"});
  // Stricter than a visibility check: no widget of this name may exist at all.
  EXPECT_EQ(page.findChild<QWidget*>(QStringLiteral("licensesDetail")), nullptr);
}

TEST_F(AboutTest, TheVersionLineIsPendingThenTheVersionWithItsBadgeOrUnavailableWithout) {
  // The build number is left out of the line, as it belongs to the badge.
  EXPECT_EQ(velmora_version_line(false, VelmoraPackageInfo{"1.2.3", "42"}), "版本 1.2.3");
  // An empty build number keeps the version line but hides the badge; missing info hides the badge
  // and replaces the line.
  const struct {
    std::optional<VelmoraPackageInfo> info;
    const char* line;
    bool badge;
  } cases[] = {{VelmoraPackageInfo{"1.2.3", "42"}, "版本 1.2.3", true},
               {VelmoraPackageInfo{"1.2.3", ""}, "版本 1.2.3", false},
               {std::nullopt, "版本信息暂不可用", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    int asked = 0;
    VelmoraAbout about({product_theme(), [&] { ++asked; return c.info; }, nullptr, nullptr});
    about.show();
    // The info is asked for in a later turn of the event loop, so the pending text is still there
    // right after show().
    EXPECT_EQ(about.versionLabel()->text(), QStringLiteral("正在读取版本…"));
    testing_qt::spin_turns();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(about.versionLabel()->text().toStdString(), c.line);
    EXPECT_EQ(about.buildBadge()->isVisibleTo(&about), c.badge);
    if (c.badge) {
      EXPECT_EQ(about.buildBadge()->text(), QStringLiteral("42"));
    }
  }
}

TEST_F(AboutTest, AnEntryReadsItsTextOnceOnFirstOpeningAndAMissingFileStaysInThatEntry) {
  std::vector<std::string> reads;
  VelmoraAbout about({product_theme(), [] { return std::optional<VelmoraPackageInfo>(); },
                      [&reads](const std::string& path) -> std::optional<std::string> {
                        // Recorded before the answer is chosen, so a read that finds no file
                        // counts too.
                        reads.push_back(path);
                        if (path == "assets/velmora/Parlane-LICENSE.txt") return std::string("AGPL TEXT");
                        return std::nullopt;
                      },
                      nullptr});
  about.resize(900, 600);
  about.show();
  testing_qt::spin_turns();
  auto entries = about.findChildren<VelmoraLicenseEntry*>(QStringLiteral("velmoraLicenseEntry"));
  ASSERT_EQ(entries.size(), 2);
  EXPECT_TRUE(reads.empty()) << "nothing read while collapsed";
  for (auto* entry : entries) EXPECT_FALSE(entry->isOpen());
  const std::vector<std::string> titles = texts_of(&about, "licenseTitle");
  EXPECT_EQ(titles, (std::vector<std::string>{"Parlane · 1.5.0", "Tarnwick · 2.6.4"}));
  EXPECT_EQ(texts_of(&about, "licenseSubtitle"), (std::vector<std::string>{"AGPL-3.0", "LGPL-3.0"}));
  for (auto* entry : entries) {
    // Without a point QTest clicks the widget's middle, which shifts as the entry opens and may
    // land on the text box; (8, 8) stays near the top-left corner.
    QTest::mouseClick(entry, Qt::LeftButton, Qt::NoModifier, QPoint(8, 8));
    EXPECT_TRUE(entry->isOpen());
    // An unlimited widget reports 16777215 here, so this fails if the cap on the text's height is
    // dropped.
    EXPECT_LE(entry->findChild<QWidget*>(QStringLiteral("licenseTextBox"))->maximumHeight(), 260);
    // Closes and opens the entry again. Six clicks over two entries must still leave two reads, so
    // the missing file is not tried again either.
    QTest::mouseClick(entry, Qt::LeftButton, Qt::NoModifier, QPoint(8, 8));
    QTest::mouseClick(entry, Qt::LeftButton, Qt::NoModifier, QPoint(8, 8));
  }
  EXPECT_EQ(reads.size(), 2u) << "each text read once";
  EXPECT_EQ(entries[0]->textLabel()->text(), QStringLiteral("AGPL TEXT"));
  // QLabel's default format guesses, and could render a licence text that looks like markup as
  // rich text.
  EXPECT_EQ(entries[0]->textLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(entries[1]->textLabel()->text(), QStringLiteral("许可暂不可用，请查看安装包中的许可文件。"));
}

TEST_F(AboutTest, TheShippedTextsOpenInTheEntriesAndTheButtonOpensTheLicencesPageOverTheWindow) {
  QWidget window;
  window.resize(1000, 700);
  // The reader is null here, and the entries must still show the real licence texts. The window
  // owns the about page through its parent argument.
  auto* about = new VelmoraAbout({product_theme(), [] { return std::optional<VelmoraPackageInfo>(); }, nullptr,
                                  [] { return LicenseRegistryResult(sample_registry()); }},
                                 &window);
  // Smaller than the window, so the geometry checks below can tell a page covering the window from
  // one covering only the about page.
  about->resize(600, 500);
  window.show();
  testing_qt::spin_turns();
  auto entries = about->findChildren<VelmoraLicenseEntry*>(QStringLiteral("velmoraLicenseEntry"));
  ASSERT_EQ(entries.size(), 2);
  entries[0]->toggle();
  entries[1]->toggle();
  // Read with no event loop turn after toggle(), so opening an entry has to fill its text at once.
  EXPECT_TRUE(entries[0]->textLabel()->text().contains(QStringLiteral("GNU AFFERO GENERAL PUBLIC LICENSE")));
  EXPECT_TRUE(entries[1]->textLabel()->text().contains(QStringLiteral("GNU LESSER GENERAL PUBLIC LICENSE")));
  QTest::mouseClick(about->findChild<QPushButton*>(QStringLiteral("aboutOtherLicenses")), Qt::LeftButton);
  VelmoraLicensesPage* licenses = about->licensesPage();
  ASSERT_NE(licenses, nullptr);
  EXPECT_EQ(licenses->parentWidget(), &window);
  // A child's geometry is in its parent's coordinates, so it can be compared with the window's
  // rect directly.
  EXPECT_EQ(licenses->geometry(), window.rect());
  window.resize(800, 600);
  testing_qt::spin_turns();
  EXPECT_EQ(licenses->geometry(), window.rect());
  // At 800 the page is still wide, so one click closes it instead of returning to a list.
  QTest::mouseClick(licenses->backButton(), Qt::LeftButton);
  testing_qt::spin_turns();
  // Ask the about page again rather than use the earlier pointer, which may be dangling once the
  // page has closed.
  EXPECT_EQ(about->licensesPage(), nullptr);
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
