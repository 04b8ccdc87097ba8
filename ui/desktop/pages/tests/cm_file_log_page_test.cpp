// The connection manager's file-log side page over the file-log model: the empty card until the shown client has
// entries, then one card per entry in log order; a running transfer shows its total, speed and progress, an
// ended one its status, a deletion only its path (drawn as plain text). The page follows the shown log when the
// selected client changes.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/desktop/pages/cm_file_log_page.hpp"
#include "velmora/ui/models/shared_states.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"
#include "velmora/ui/runtime/object_registry.hpp"

namespace velmora::ui::desktop::pages {
namespace {

// Drives the page through its model: a client id is selected, JSON reports go into the model, and
// the page's widgets are then looked up by object name and read. The page is never told about an
// entry directly, so both the model's parsing and the page's reaction are covered. Each later
// check builds on the log left by the earlier reports, so their order matters. The second test
// calls the percentage function alone, without widgets.
TEST(CmFileLogPage, ShowsTheSelectedClientsEntriesOrTheEmptyCard) {
  velmora::testing_qt::qt_app();
  runtime::ManualScheduler scheduler;
  common::DialogEnvironment env;
  common::BackNavigation back;
  runtime::ObjectRegistry registry;
  models::StateGlobal state;
  models::SessionContext context{scheduler, env, back, registry, state, models::WindowRole::kConnectionManager, {}, {}};
  models::CmFileModel files(context, {});
  // Locals are destroyed in reverse order, so the page goes before the model it was built on, and
  // the model before its context.
  CmFileLogPage page(files, {});
  page.resize(400, 490);
  page.show();
  // This pointer is read until the end of the test, so the page has to hide and show this one
  // widget rather than rebuild it.
  auto* empty = page.findChild<QWidget*>(QStringLiteral("cmFileLogEmpty"));
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->isVisible());
  EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("cmFileLogEmptyText"))->text(),
            QStringLiteral("No transfers in progress"));

  files.updateCurrentClientId(1);
  scheduler.run_pending();
  // The payload is encoded twice: it travels as a JSON string under the member's name, inside the
  // outer event object.
  auto report = [&](const char* member, const models::Json& payload) {
    files.onFileTransferLog(models::Json{{"name", "cm_file_transfer_log"}, {member, payload.dump()}});
    QApplication::processEvents();
  };
  report("transfer", {{"connId", 1}, {"id", "7"}, {"dataSource", "/tmp/<b>a</b>.bin"}, {"isRemote", true},
                      {"totalSize", 1000}, {"finishedSize", 250}, {"transferred", 250}});
  report("remove", {{"connId", 1}, {"id", 2}, {"path", "/tmp/old.txt"}});
  EXPECT_FALSE(empty->isVisible());
  EXPECT_EQ(page.entryCount(), 2);
  std::vector<QString> paths;
  for (QLabel* label : page.findChildren<QLabel*>(QStringLiteral("cmFileLogPath"))) {
    // The name holds markup on purpose. A QLabel's text() returns the raw string in any format, so
    // the format itself must be checked to know the tags are not rendered.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    paths.push_back(label->text());
  }
  EXPECT_EQ(paths, (std::vector<QString>{QStringLiteral("/tmp/<b>a</b>.bin"), QStringLiteral("/tmp/old.txt")}));
  std::vector<QString> actions;
  for (QLabel* label : page.findChildren<QLabel*>(QStringLiteral("cmFileLogAction"))) actions.push_back(label->text());
  EXPECT_EQ(actions, (std::vector<QString>{QStringLiteral("Send"), QStringLiteral("Delete")}));
  auto* bar = page.findChild<QProgressBar*>(QStringLiteral("cmFileLogProgress"));
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->text(), QStringLiteral("25%"));
  EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("cmFileLogStatus")), nullptr) << "a running transfer has no status";

  // The same id "7" updates the existing card, so the count stays 2. With 1000 of 1000 finished,
  // the status takes the bar's place.
  report("transfer", {{"connId", 1}, {"id", "7"}, {"dataSource", "/tmp/<b>a</b>.bin"}, {"isRemote", true},
                      {"totalSize", 1000}, {"finishedSize", 1000}, {"transferred", 1000}});
  EXPECT_EQ(page.entryCount(), 2);
  // findChild also finds hidden widgets, so null means the bar has left the page's tree. The
  // earlier bar pointer must not be used from here on.
  EXPECT_EQ(page.findChild<QProgressBar*>(QStringLiteral("cmFileLogProgress")), nullptr);
  auto* status = page.findChild<QLabel*>(QStringLiteral("cmFileLogStatus"));
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->text(), QStringLiteral("Finished"));

  // Another client's tab: its log is empty.
  files.updateCurrentClientId(2);
  scheduler.run_pending();
  QApplication::processEvents();
  EXPECT_TRUE(empty->isVisible());
  EXPECT_EQ(page.entryCount(), 0);
}

TEST(CmFileLogPage, ProgressIsTheRoundedShareOfTheTotal) {
  struct Case {
    int64_t finished, total;
    const char* text;
  };
  // 5 of 1000 is 0.5% and rounds up to 1%, while 4 of 1000 is 0.4% and gives 0%. 999 of 1000
  // already reads 100%, and 2000 of 1000 is capped there.
  const std::vector<Case> cases = {{0, 1000, "0%"}, {5, 1000, "1%"}, {4, 1000, "0%"}, {999, 1000, "100%"},
                                   {2000, 1000, "100%"}, {1, 3, "33%"}};
  for (const Case& c : cases) EXPECT_EQ(cmFileProgressText(c.finished, c.total), c.text) << c.finished << "/" << c.total;
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
