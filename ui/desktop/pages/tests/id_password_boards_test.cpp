// The home page's ID and password boards over the server model of a main window bound to the stand-in core: the ID
// grouped as Python's own digit grouping gives it, the double clicks that copy (or not), the password board by the
// verification method and approve mode, the refresh asking the core for a new password, and the settings links.

#include "velmora/ui/desktop/pages/id_password_boards.hpp"

#include <gtest/gtest.h>

#include <QApplication>

#include <QLabel>

#include <QVBoxLayout>

#include <QLineEdit>
#include <QTest>
#include <QToolButton>

#include "session_test_support.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/colors.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/views/qt_theme.hpp"
#include "velmora/ui/models/server_model.hpp"

namespace velmora::ui::desktop::pages {
namespace {

class IdPasswordBoardsTest : public testing_qt::WithQtApp, public models::testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    context.role = models::WindowRole::kMain;
    start("123456789");
    drive(600);
  }
  void TearDown() override {
    boards.reset();
    SessionFixture::TearDown();
  }
  models::ServerModel& server() { return ffi->serverModel(); }
  void make(bool settings_disabled = false) {
    IdPasswordBoards::Deps d;
    d.server = &server();
    d.theme = common::MyTheme::lightTheme();
    d.translate = [](const std::string& key) { return "<" + key + ">"; };
    d.setClipboard = [this](const std::string& text) { clipboard.push_back(text); };
    d.showToast = [this](const std::string& text) { shown_toasts.push_back(text); };
    d.refreshPassword = [this] {
      bridge::CoreFuture<void> asked = impl->mainUpdateTemporaryPassword();
      refreshes.push_back(std::move(asked));
    };
    d.openSettings = [this](const std::string& page) { settings_pages.push_back(page); };
    d.settingsDisabled = settings_disabled;
    boards = std::make_unique<IdPasswordBoards>(std::move(d));
    boards->show();
  }
  void double_click(QLineEdit* field) { QTest::mouseDClick(field, Qt::LeftButton); }
  void set_option(const char* key, const char* value) {
    auto set = impl->mainSetOption(key, value);
    ASSERT_TRUE(await(set));
    drive(600);
  }

  std::unique_ptr<IdPasswordBoards> boards;
  std::vector<std::string> clipboard, shown_toasts, settings_pages;
  std::vector<bridge::CoreFuture<void>> refreshes;
};

TEST_F(IdPasswordBoardsTest, TheIdIsShownGroupedAndADoubleClickCopiesItAsShown) {
  make();
  EXPECT_EQ(boards->idField()->text().toStdString(), "Generating ...") << "before the core gave an ID";
  auto fetched = server().fetchID();
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, fetched));
  auto id = impl->mainGetMyId();
  const std::string raw = await(id).value_or("");
  ASSERT_FALSE(raw.empty());
  auto grouped = velmora::testing::run_python("import sys; print('{:,}'.format(int(sys.argv[1])).replace(',', ' '))", {raw});
  ASSERT_EQ(grouped.exit_code, 0) << grouped.err;
  grouped.out.pop_back();
  EXPECT_EQ(boards->idField()->text().toStdString(), grouped.out);
  EXPECT_TRUE(boards->idField()->isReadOnly());
  double_click(boards->idField());
  EXPECT_EQ(clipboard, std::vector<std::string>{grouped.out});
  EXPECT_EQ(shown_toasts, std::vector<std::string>{"<Copied>"});
  // Read again with nothing new: the board is not told.
  int told = 0;
  auto subscription = server().listen([&] { ++told; });
  auto again = server().fetchID();
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, again));
  EXPECT_EQ(told, 0);
}

TEST_F(IdPasswordBoardsTest, ThePasswordBoardFollowsTheMethodAndTheApproveMode) {
  make();
  struct Case {
    const char* key;
    const char* value;
    bool refreshable;
  };
  const Case cases[] = {
      {"verification-method", "use-temporary-password", true},
      {"verification-method", "something-else", true},  // reads as both passwords
      {"verification-method", "use-permanent-password", false},
      {"verification-method", "use-both-passwords", true},
      {"approve-mode", "click", false},
      {"approve-mode", "password", true},
  };
  for (const Case& c : cases) {
    set_option(c.key, c.value);
    const std::string shown = boards->passwordField()->text().toStdString();
    EXPECT_EQ(shown == "-", !c.refreshable) << c.key << "=" << c.value << ": " << shown;
    EXPECT_EQ(boards->refreshButton()->isVisible(), c.refreshable) << c.key << "=" << c.value;
    clipboard.clear();
    double_click(boards->passwordField());
    EXPECT_EQ(clipboard, c.refreshable ? std::vector<std::string>{shown} : std::vector<std::string>{})
        << c.key << "=" << c.value;
    // The ID copies whatever the password board allows.
    clipboard.clear();
    double_click(boards->idField());
    EXPECT_EQ(clipboard.size(), 1u);
  }
  // The refresh asks the core for a new one-time password, which the board shows at the model's next read.
  const std::string before = boards->passwordField()->text().toStdString();
  backdoor->parlane_test_clear_call_log();
  QTest::mouseClick(boards->refreshButton(), Qt::LeftButton);
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_TRUE(await(refreshes[0]));
  EXPECT_EQ(calls("main_update_temporary_password"), 1u);
  drive(1200);
  EXPECT_NE(boards->passwordField()->text().toStdString(), before);
}

TEST_F(IdPasswordBoardsTest, TheSettingsButtonAndTheChangeIconOpenTheirPages) {
  make();
  ASSERT_TRUE(boards->changeButton()->isVisible());
  QTest::mouseClick(boards->settingsButton(), Qt::LeftButton);
  QTest::mouseClick(boards->changeButton(), Qt::LeftButton);
  EXPECT_EQ(settings_pages, (std::vector<std::string>{"", "safety"}));
  EXPECT_EQ(boards->settingsButton()->toolTip().toStdString(), "&lt;Settings&gt;") << "tooltips are escaped";
  // Settings disabled: no change icon; the refresh icon still follows the password table.
  make(/*settings_disabled=*/true);
  EXPECT_FALSE(boards->changeButton()->isVisible());
  EXPECT_TRUE(boards->refreshButton()->isVisible());
}

// After a live switch to the dark theme (the window's theme applied again) the refresh icon, hovered, and the
// headers read against the window's background at 3:1 at least; before, they kept the light theme's black.
TEST_F(IdPasswordBoardsTest, ALiveThemeSwitchRecoloursTheRefreshIconAndTheHeaders) {
  QWidget themed;
  auto* column = new QVBoxLayout(&themed);
  common::views::apply_theme(themed, common::MyTheme::lightTheme());
  IdPasswordBoards::Deps d;
  d.server = &server();
  d.theme = common::MyTheme::lightTheme();
  auto* shown = new IdPasswordBoards(std::move(d));
  column->addWidget(shown);
  themed.resize(320, 200);
  themed.show();
  QApplication::processEvents();
  common::views::apply_theme(themed, common::MyTheme::darkTheme());
  QApplication::processEvents();
  // The strongest contrast of any pixel of `w`, as the window draws it, against the window's background.
  auto strongest = [&themed](QWidget* w) {
    const QImage picture = themed.grab(QRect(w->mapTo(&themed, QPoint(0, 0)), w->size())).toImage();
    const common::Argb background = themed.palette().color(QPalette::Window).rgba();
    double best = 1;
    for (int y = 0; y < picture.height(); ++y) {
      for (int x = 0; x < picture.width(); ++x) {
        best = std::max(best, common::contrast_ratio(picture.pixelColor(x, y).rgba(), background));
      }
    }
    return best;
  };
  QToolButton* refresh = shown->refreshButton();
  ASSERT_TRUE(refresh->isVisible());
  refresh->setAttribute(Qt::WA_UnderMouse, true);
  refresh->update();
  QApplication::processEvents();
  const double hovered = strongest(refresh);
  EXPECT_GE(hovered, 3.0) << "the hovered refresh icon";
  RecordProperty("dark_hovered_refresh_contrast", std::to_string(hovered));
  for (QLabel* header : shown->findChildren<QLabel*>()) {
    if (header->text() != QStringLiteral("ID")) continue;
    EXPECT_GE(strongest(header), 3.0) << "the ID header";
  }
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
