// The full transfer list and its entry on a manual clock against a scripted core: the summary counts the running
// tasks, a row's cancel asks the core and the core's answer shows as the list's message, the list and the shown
// entry keep the model polled, and the entry is empty while the list is.

#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/widgets/velmora_transfers.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

struct ListCore final : models::VelmoraTransferCore {
  std::string progress = "[]";
  std::string result;
  std::vector<std::string> cancels;
  int reads = 0;
  runtime::Task<std::optional<std::string>> getCommon(std::string key) override {
    if (key == models::kTransferProgressKey) ++reads;
    co_return key == models::kTransferProgressKey ? progress : result;
  }
  runtime::Task<bool> setCommon(std::string, std::string value) override {
    cancels.push_back(std::move(value));
    co_return true;
  }
};

TEST(VelmoraTransferList, RowsCancelAndTheEntryKeepTheListPolled) {
  velmora::testing_qt::qt_app();
  runtime::ManualScheduler scheduler;
  auto owned = std::make_unique<ListCore>();
  ListCore* core = owned.get();
  models::VelmoraTransfers model(scheduler, std::move(owned));
  VelmoraTransferEntry entry(model);
  entry.show();
  scheduler.run_pending();
  EXPECT_EQ(model.attachCount(), 1);
  EXPECT_TRUE(entry.text().isEmpty());
  EXPECT_FALSE(entry.isEnabled());

  core->progress = R"([{"owner":"server","key":"a","phase":"transferring","total":10,"done":5,"cancelable":true},
                       {"owner":"server","key":"b","phase":"complete","total":10,"done":10}])";
  scheduler.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(entry.text(), QStringLiteral("文件传输 · 1"));
  {
    VelmoraTransferList list(model);
    EXPECT_EQ(model.attachCount(), 2);
    EXPECT_EQ(list.summary()->text(), QStringLiteral("1 个进行中 · 当前运行期间的最近结果"));
    ASSERT_EQ(list.cancelButtons().size(), 2u);
    ASSERT_NE(list.cancelButtons()[0], nullptr);
    EXPECT_EQ(list.cancelButtons()[1], nullptr);
    core->result = "传输任务无法取消";
    list.cancelButtons()[0]->click();
    scheduler.run_pending();
    ASSERT_EQ(core->cancels.size(), 1u);
    EXPECT_EQ(core->cancels[0], R"({"key":"a","owner":"server"})");
    core->progress = R"([{"owner":"server","key":"a","phase":"transferring","total":10,"done":6,"sequence":1}])";
    scheduler.advance(std::chrono::milliseconds(500));
    EXPECT_EQ(list.message()->text(), QStringLiteral("传输任务无法取消"));
  }
  EXPECT_EQ(model.attachCount(), 1);
  entry.hide();
  EXPECT_EQ(model.attachCount(), 0);
  const int reads = core->reads;
  scheduler.advance(std::chrono::milliseconds(3000));
  EXPECT_EQ(core->reads, reads);
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
