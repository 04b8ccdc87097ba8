// The product home's overview card: the record it reads, its copy buttons, and the copy notice that replaces the
// one shown and goes after 1600 ms.

#include "velmora/ui/desktop/pages/computer_overview.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/my_theme.hpp"

namespace velmora::ui::desktop::pages {
namespace {

// Follows the card from text to click: parsing turns JSON into a record, the card draws that
// record, and a pressed chip hands its address to the caller's callback. The notice is separate
// and belongs to the window, not the card. Parsing is checked without widgets; the notice needs
// events and real time, as its removal is a deferred deletion.
TEST(ComputerOverviewTest, TheRecordGivesTheNameAndTheTextAddresses) {
  struct Case {
    const char* text;
    const char* name;
    std::vector<std::string> addresses;
  };
  // Bad input falls back field by field: a wrong-typed name gives the default, non-string
  // addresses are dropped singly, and text that is no JSON object gives the default name with no
  // addresses.
  for (const Case& c : {Case{R"({"name":"lab","addresses":["10.0.0.2","fe80::1"]})", "lab", {"10.0.0.2", "fe80::1"}},
                        Case{R"({"addresses":["10.0.0.2",7,null]})", "此电脑", {"10.0.0.2"}},
                        Case{R"({"name":5,"addresses":"10.0.0.2"})", "此电脑", {}},
                        Case{"not json", "此电脑", {}}, Case{"[1,2]", "此电脑", {}}, Case{"", "此电脑", {}}}) {
    const ThisComputer computer = ThisComputer::parse(c.text);
    EXPECT_EQ(computer.name, c.name) << c.text;
    EXPECT_EQ(computer.addresses, c.addresses) << c.text;
  }
}

TEST(ComputerOverviewTest, EachAddressHasACopyButtonAndTheNoticeReplacesTheLastOne) {
  velmora::testing_qt::qt_app();
  const common::ThemeData& theme = common::MyTheme::lightTheme();
  std::vector<std::string> copied;
  QWidget window;
  window.resize(600, 400);
  QWidget* card = make_computer_overview(theme, ThisComputer::parse(R"({"name":"lab","addresses":["a1","a2"]})"),
                                         [&](const std::string& a) { copied.push_back(a); }, &window);
  const QList<QPushButton*> chips = card->findChildren<QPushButton*>(QStringLiteral("copyChip"));
  ASSERT_EQ(chips.size(), 2);
  EXPECT_EQ(chips[0]->text(), QStringLiteral("a1"));
  EXPECT_EQ(chips[0]->height() > 0 ? chips[0]->minimumHeight() : 32, 32);
  // Pressing the second chip shows that each one carries its own address.
  chips[1]->click();
  EXPECT_EQ(copied, std::vector<std::string>{"a2"});
  bool heading = false;
  for (QLabel* label : card->findChildren<QLabel*>()) heading = heading || label->text() == QStringLiteral("lab");
  EXPECT_TRUE(heading);

  QWidget* first = show_copy_notice(&window, theme);
  QWidget* second = show_copy_notice(&window, theme);
  // Read before the deferred deletions run: the first notice is hidden at once but still exists.
  // After the next flush its pointer is dangling.
  EXPECT_EQ(first->isHidden(), true) << "the earlier notice goes";
  EXPECT_EQ(second->width(), 220);
  // No event loop runs here, so deletions are flushed by hand; otherwise findChildren would still
  // count the hidden notice.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(window.findChildren<QWidget*>(QStringLiteral("velmoraCopyNotice")).size(), 1);
  EXPECT_TRUE(velmora::testing_qt::spin_until(
      [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return window.findChildren<QWidget*>(QStringLiteral("velmoraCopyNotice")).isEmpty();
      },
      std::chrono::milliseconds(kCopyNoticeMs + 2000)));
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
