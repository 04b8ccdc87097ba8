// The transfer views: what the notice card and the list row show for a record (titles, percentages with and
// without a total, the item line, speed and remaining time, the cancel button while canceling), and the corner
// overlay on a manual clock: the first task of its peer, "知道了" hiding that peer's finished tasks, collapse and a
// new task opening expanded, and the model attached exactly while the overlay exists.

#include <QCoreApplication>
#include <QPushButton>
#include <QGraphicsOpacityEffect>
#include <QScrollBar>
#include <gtest/gtest.h>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/widgets/velmora_transfer_notice.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

using models::Json;

// A table checks the whole card text for seven records, then single checks cover phases and fields
// the table leaves out. The second half does the same for the list row, which is built from a task
// rather than from the bare record and differs in places, so the two looks need their own
// expectations.
TEST(VelmoraTransferNoticeLook, WhatACardShowsForEachRecord) {
  struct Case {
    const char* what;
    Json view;
    // An empty string here means the card shows nothing for that field. For cancel it means there
    // is no button at all, not a button without a label.
    std::string title, bytes, percent, items, speed, cancel;
    bool indeterminate;
  };
  // Sizes and speeds use decimal units, so 2000.0 reads as 2.0 KB/s. In the receiving case 1000000
  // of 3000000 gives 33%, and the 2000000 left at 1000000 a second gives 2 seconds. In the
  // canceling case done exceeds total: the percentage stops at 100% while the byte text still says
  // 20 B / 10 B.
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
    // The button and its label are folded into one value: without a button the result is empty
    // whatever cancelLabel holds, so the label counts only when it can be seen.
    EXPECT_EQ(look.cancelButton ? look.cancelLabel : std::string(), c.cancel) << c.what;
    // True only for a bar that has no fraction, the running kind. False covers both a card without
    // a bar and one whose fraction is known.
    EXPECT_EQ(look.progressBar && !look.fraction, c.indeterminate) << c.what;
  }
  // The record has no "cancelable" member, so the phase alone must bring up the button, and bring
  // it up disabled.
  const TransferNoticeLook canceling = transferNoticeLook({{"phase", "canceling"}});
  EXPECT_TRUE(canceling.cancelButton);
  EXPECT_FALSE(canceling.cancelEnabled);
  EXPECT_EQ(transferNoticeLook({{"phase", "failed"}}).icon, "warning");
  EXPECT_EQ(transferNoticeLook({{"phase", "complete"}}).accent, TransferNoticeLook::Accent::success);
  // The same phase reads differently for each side. A record without a direction gets the sender's
  // wording, and the unknown phase "moving" below falls back to a general title instead of an
  // empty one.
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
  // The row uses "info" for a failed task where the card above uses "warning", so one shared icon
  // table for both would break one of the two checks.
  EXPECT_EQ(transferRowLook(done).icon, "info");
  // Here the phase is still "saving" and the record still says cancelable. The cancel_requested
  // flag by itself must switch the label and disable the button, before the phase moves on to
  // "canceling".
  models::VelmoraTransferTask asked{Json{{"phase", "saving"}, {"cancelable", true}, {"cancel_requested", true}},
                                    std::nullopt, 0};
  EXPECT_EQ(transferRowLook(asked).cancelLabel, "取消中…");
  EXPECT_FALSE(transferRowLook(asked).cancelEnabled);
}

// A core that has no progress to report. The tasks in these tests come only from acceptSnapshot(),
// so each step decides exactly what the model holds.
class NoTransferCore final : public models::VelmoraTransferCore {
 public:
  runtime::Task<std::optional<std::string>> getCommon(std::string) override { co_return std::nullopt; }
  runtime::Task<bool> setCommon(std::string, std::string) override { co_return true; }
};

// Each record stands at 40 of 100, which is where the "40%" on the compact button comes from. The
// owner and key together form the task's identity, such as "core:a", and the default peer is the
// one the overlays are opened for.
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
    // The overlay lives in an inner block so that its destructor runs before the last check, where
    // the attach count must be back at 0. The model is declared outside and outlives it.
    VelmoraTransferOverlay overlay(model, "vlr-1");
    EXPECT_EQ(model.attachCount(), 1);
    EXPECT_EQ(overlay.identity(), "empty");
    model.acceptSnapshot({task_record("a", "failed"), task_record("b", "transferring"), task_record("c", "failed", "vlr-2")});
    // The identity string joins the form, the owner and the key, so one comparison checks both the
    // task and whether it is collapsed. Task "a" wins over the running "b" because it comes first
    // in the list; its having failed does not matter.
    EXPECT_EQ(overlay.identity(), "expanded:core:a");
    ASSERT_NE(overlay.notice(), nullptr);
    EXPECT_EQ(overlay.notice()->look().title, "传输未完成");
    overlay.notice()->findChild<QPushButton*>(QStringLiteral("NoticeDone"))->click();
    EXPECT_EQ(overlay.identity(), "expanded:core:b");
    // Task "c" is finished too, but it belongs to "vlr-2". The click must leave it for that peer's
    // own overlay to show.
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

TEST(VelmoraTransferMotion, FramesEaseInAndOutFromBelow) {
  // In: ease-out cubic, from 18 % of the height below, fading in and growing; out: the same backwards, easing in.
  const TransferMotionFrame start = transferMotionFrame(0, true, 100);
  EXPECT_DOUBLE_EQ(start.opacity, 0);
  EXPECT_DOUBLE_EQ(start.offset, 18);
  EXPECT_DOUBLE_EQ(start.scale, 0.97);
  const TransferMotionFrame half_in = transferMotionFrame(0.5, true, 100);
  EXPECT_DOUBLE_EQ(half_in.opacity, 0.875);  // 1 - 0.5^3
  // Halfway in, 0.5^3 = 0.125 of the way is left, and 0.125 of the 18 pixel offset is 2.25.
  EXPECT_NEAR(half_in.offset, 2.25, 1e-9);
  const TransferMotionFrame half_out = transferMotionFrame(0.5, false, 100);
  EXPECT_DOUBLE_EQ(half_out.opacity, 0.875);  // 1 - 0.5^3: still mostly there halfway out
  const TransferMotionFrame gone = transferMotionFrame(1, false, 100);
  EXPECT_DOUBLE_EQ(gone.opacity, 0);
  EXPECT_DOUBLE_EQ(gone.offset, 18);
  EXPECT_DOUBLE_EQ(transferMotionFrame(7, true, 100).opacity, 1) << "progress past the end is the end";
}

TEST(VelmoraTransferOverlay, AChangeOfWhatItShowsAnimatesUnlessMotionIsReduced) {
  velmora::testing_qt::qt_app();
  runtime::ManualScheduler scheduler;
  models::VelmoraTransfers model(scheduler, std::make_unique<NoTransferCore>());
  model.acceptSnapshot({});
  // The host owns the overlay through Qt's parent link. It is declared after the model and so is
  // destroyed first, which lets the overlay detach from a model that still exists.
  QWidget host;
  host.resize(600, 400);
  auto* overlay = new VelmoraTransferOverlay(model, "vlr-1", &host);
  host.show();
  model.acceptSnapshot({task_record("a", "transferring")});
  QVariantAnimation* enter = overlay->motion().enterAnimation();
  ASSERT_NE(enter, nullptr) << "the first card animates in";
  EXPECT_EQ(enter->duration(), VelmoraTransferMotion::kEnterMs);
  EXPECT_EQ(enter->state(), QAbstractAnimation::Running);
  // Qt animations do not follow the manual scheduler, so the test sets their time itself. Going
  // back to 0 makes the first frame exact however much real time has passed.
  enter->setCurrentTime(0);
  auto* fade = qobject_cast<QGraphicsOpacityEffect*>(overlay->notice()->parentWidget()->graphicsEffect());
  ASSERT_NE(fade, nullptr);
  EXPECT_NEAR(fade->opacity(), 0.0, 1e-9);
  // Reaching the full duration ends the animation within this call, so the opacity effect must
  // already be gone on the next line.
  enter->setCurrentTime(VelmoraTransferMotion::kEnterMs);
  EXPECT_EQ(overlay->notice()->parentWidget()->graphicsEffect(), nullptr) << "drawn plainly once in";
  // A new first task: the old card leaves as a picture that takes no input.
  model.acceptSnapshot({task_record("b", "preparing"), task_record("a", "transferring")});
  ASSERT_NE(overlay->motion().leaveAnimation(), nullptr);
  EXPECT_EQ(overlay->motion().leaveAnimation()->duration(), VelmoraTransferMotion::kLeaveMs);
  ASSERT_NE(overlay->motion().leavingPicture(), nullptr);
  EXPECT_TRUE(overlay->motion().leavingPicture()->testAttribute(Qt::WA_TransparentForMouseEvents));
  // Reduced motion: the next change is shown as it is.
  overlay->motion().setReduceMotion(true);
  // The entry of "b" was not driven to its end, yet after this change there may be neither an
  // enter animation nor an opacity effect.
  model.acceptSnapshot({task_record("c", "preparing")});
  EXPECT_EQ(overlay->identity(), "expanded:core:c");
  EXPECT_EQ(overlay->motion().enterAnimation(), nullptr);
  EXPECT_EQ(overlay->notice()->parentWidget()->graphicsEffect(), nullptr);
}

TEST(VelmoraTransferDock, ThePanelSitsInTheCornerAndScrollsWhenTaller) {
  struct Case {
    QSize area, wanted;
    QRect box;
  };
  for (const Case& c : {Case{QSize(1280, 720), QSize(380, 200), QRect(880, 500, 380, 200)},
                        Case{QSize(1280, 720), QSize(500, 200), QRect(880, 500, 380, 200)},   // at most 380 wide
                        Case{QSize(300, 720), QSize(380, 200), QRect(20, 500, 260, 200)},     // the area less 40
                        Case{QSize(1280, 240), QSize(380, 900), QRect(880, 20, 380, 200)},    // scrolls
                        Case{QSize(30, 30), QSize(380, 200), QRect(10, 10, 0, 0)}}) {         // nothing left
    // The box keeps 20 pixels to each edge and is at most 380 wide. For 1280x720 and a 380x200
    // panel, x is 1280 - 20 - 380 = 880 and y is 720 - 20 - 200 = 500. In the 30x30 area 30 - 40
    // is negative, so the size is held at 0.
    EXPECT_EQ(VelmoraTransferDock::panelBox(c.area, c.wanted), c.box) << c.area.width() << "x" << c.area.height();
  }
  velmora::testing_qt::qt_app();
  QWidget area;
  area.resize(1280, 240);
  auto* dock = new VelmoraTransferDock(&area);
  auto* panel = new QWidget;
  // The minimum size keeps the panel at 900 high, so the dock cannot squeeze it into the 200 pixel
  // box and has to scroll.
  panel->setMinimumSize(300, 900);
  area.show();
  dock->setPanel(panel);
  EXPECT_TRUE(dock->isVisible());
  // QRect::bottom() is top + height - 1, hence the extra 1: 20 + 200 - 1 = 219.
  EXPECT_EQ(dock->geometry().bottom(), 240 - 20 - 1);
  EXPECT_EQ(dock->geometry().height(), 200);
  QCoreApplication::processEvents();
  EXPECT_GT(dock->verticalScrollBar()->maximum(), 0) << "a panel taller than its box scrolls";
  dock->setPanel(nullptr);
  EXPECT_FALSE(dock->isVisible());
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
