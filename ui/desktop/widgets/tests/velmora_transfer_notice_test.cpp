// The transfer views: what the notice card and the list row show for a record (titles, percentages with and
// without a total, the item line, speed and remaining time, the cancel button while canceling), and the corner
// overlay on a manual clock: the first task of its peer, "知道了" hiding that peer's finished tasks, collapse and a
// new task opening expanded, and the model attached exactly while the overlay exists.

#include <QCoreApplication>
#include <QPushButton>
#include <gtest/gtest.h>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/widgets/velmora_transfer_notice.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

using models::Json;

TEST(VelmoraTransferNoticeLook, WhatACardShowsForEachRecord) {
  struct Case {
    const char* what;
    Json view;
    std::string title, bytes, percent, items, speed, cancel;
    bool indeterminate;
  };
  const std::vector<Case> cases = {
      {"complete with a total of 0", {{"phase", "complete"}, {"total", 0}, {"done", 0}, {"direction", "receive"}},
       "接收完成", "0 B / 0 B", "100%", "未确认接收完成", "", "", false},
      {"sending without a total", {{"phase", "transferring"}, {"speed", 2000.0}, {"items", 3}},
       "正在发送文件", "", "", "共 3 个项目", "2.0 KB/s · 正在估算剩余时间", "", true},
      {"receiving with a total and a speed",
       {{"phase", "transferring"}, {"direction", "receive"}, {"total", 3000000}, {"done", 1000000},
        {"speed", 1000000.0}, {"cancelable", true}, {"items", 4}, {"completed_items", 1}},
       "正在接收文件", "1.0 MB / 3.0 MB", "33%", "已确认完成 1 / 4 个项目", "1.0 MB/s · 预计剩余约 2 秒", "取消传输",
       false},
      {"a cancel requested", {{"phase", "canceling"}, {"cancelable", true}, {"total", 10}, {"done", 20}},
       "正在取消传输", "20 B / 10 B", "100%", "正在获取文件清单…", "", "取消中…", false},
      {"accepted items", {{"phase", "accepted"}, {"items", 2}, {"completed_items", 2}}, "文件已交给接收端", "", "",
       "已交给接收端 2 / 2 个项目", "", "", false},
      {"read at the source", {{"phase", "unconfirmed"}, {"items", 2}, {"completed_items", 1},
                              {"confirmation", "source_read"}},
       "数据已提供", "", "", "已提供 1 / 2 个项目", "", "", false},
      {"an error", {{"phase", "error"}, {"detail", "请将文件拖到远端画面中的接收位置。"}}, "传输未完成", "", "",
       "未确认接收完成", "", "", false},
  };
  for (const Case& c : cases) {
    const TransferNoticeLook look = transferNoticeLook(c.view);
    EXPECT_EQ(look.title, c.title) << c.what;
    EXPECT_EQ(look.bytes, c.bytes) << c.what;
    EXPECT_EQ(look.percent, c.percent) << c.what;
    EXPECT_EQ(look.items, c.items) << c.what;
    EXPECT_EQ(look.speed, c.speed) << c.what;
    EXPECT_EQ(look.cancelButton ? look.cancelLabel : std::string(), c.cancel) << c.what;
    EXPECT_EQ(look.progressBar && !look.fraction, c.indeterminate) << c.what;
  }
  const TransferNoticeLook canceling = transferNoticeLook({{"phase", "canceling"}});
  EXPECT_TRUE(canceling.cancelButton);
  EXPECT_FALSE(canceling.cancelEnabled);
  EXPECT_EQ(transferNoticeLook({{"phase", "failed"}}).icon, "warning");
  EXPECT_EQ(transferNoticeLook({{"phase", "complete"}}).accent, TransferNoticeLook::Accent::success);
  EXPECT_EQ(transferNoticeLook({{"phase", "saving"}}).title, "等待接收端完成");
  EXPECT_EQ(transferNoticeLook({{"phase", "saving"}, {"direction", "receive"}}).title, "正在保存文件");
  EXPECT_EQ(transferNoticeLook({{"phase", "moving"}}).title, "文件传输");

  // The list row: a total of 0 shows 0% with a running bar; a finished task no byte line.
  models::VelmoraTransferTask zero{Json{{"phase", "transferring"}, {"total", 0}, {"done", 0}, {"owner", "s"}},
                                   std::nullopt, 0};
  const TransferRowLook row = transferRowLook(zero);
  EXPECT_EQ(row.percent, "0%");
  EXPECT_TRUE(row.progressBar);
  EXPECT_FALSE(row.fraction);
  EXPECT_EQ(row.phase, "传输中");
  EXPECT_EQ(row.peerLine, "发送到 已连接电脑");
  models::VelmoraTransferTask done{Json{{"phase", "failed"}, {"total", 9}, {"done", 1}}, std::nullopt, 0};
  EXPECT_TRUE(transferRowLook(done).bytes.empty());
  EXPECT_TRUE(transferRowLook(done).phaseIsError);
  EXPECT_EQ(transferRowLook(done).icon, "info");
  models::VelmoraTransferTask asked{Json{{"phase", "saving"}, {"cancelable", true}, {"cancel_requested", true}},
                                    std::nullopt, 0};
  EXPECT_EQ(transferRowLook(asked).cancelLabel, "取消中…");
  EXPECT_FALSE(transferRowLook(asked).cancelEnabled);
}

class NoTransferCore final : public models::VelmoraTransferCore {
 public:
  runtime::Task<std::optional<std::string>> getCommon(std::string) override { co_return std::nullopt; }
  runtime::Task<bool> setCommon(std::string, std::string) override { co_return true; }
};

Json task_record(const std::string& key, const std::string& phase, const std::string& peer = "vlr-1") {
  return {{"owner", "core"}, {"key", key}, {"peer_key", peer}, {"phase", phase}, {"total", 100}, {"done", 40},
          {"sequence", 1}};
}

TEST(VelmoraTransferOverlay, ShowsThePeersFirstTaskAndItsFinishedResultsGoTogether) {
  velmora::testing_qt::qt_app();
  runtime::ManualScheduler scheduler;
  models::VelmoraTransfers model(scheduler, std::make_unique<NoTransferCore>());
  model.acceptSnapshot({});  // the window looked before any of these ended
  {
    VelmoraTransferOverlay overlay(model, "vlr-1");
    EXPECT_EQ(model.attachCount(), 1);
    EXPECT_EQ(overlay.identity(), "empty");
    model.acceptSnapshot({task_record("a", "failed"), task_record("b", "transferring"), task_record("c", "failed", "vlr-2")});
    EXPECT_EQ(overlay.identity(), "expanded:core:a");
    ASSERT_NE(overlay.notice(), nullptr);
    EXPECT_EQ(overlay.notice()->look().title, "传输未完成");
    overlay.notice()->findChild<QPushButton*>(QStringLiteral("NoticeDone"))->click();
    EXPECT_EQ(overlay.identity(), "expanded:core:b");
    EXPECT_FALSE(model.dismissed("core:c"));
    overlay.notice()->findChild<QPushButton*>(QStringLiteral("NoticeCollapse"))->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(overlay.identity(), "collapsed:core:b");
    ASSERT_NE(overlay.compactButton(), nullptr);
    EXPECT_EQ(overlay.compactButton()->text(), QStringLiteral("文件传输 · 40%"));
    // A new first task opens expanded.
    model.acceptSnapshot({task_record("d", "preparing"), task_record("b", "transferring")});
    EXPECT_EQ(overlay.identity(), "expanded:core:d");
  }
  EXPECT_EQ(model.attachCount(), 0);
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
