// The start-at-login card against a host end the test answers, on the manual clock: which replies count, the texts
// of each state, a failed change that makes the next press a read, the approval wait that ends on the return to
// the foreground, the time limits, and a return to the foreground during a change that reads nothing.

#include <gtest/gtest.h>

#include <QLabel>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/desktop/pages/velmora_startup_card.hpp"
#include "velmora/ui/desktop/widgets/preference_kit.hpp"
#include "velmora/ui/desktop/widgets/velmora_theme.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::desktop::pages {
namespace {

using runtime::Reply;
using runtime::Value;

// A well-formed answer to both the read and the change: the card's new state comes from these two
// booleans, so a change needs no second read.
Reply state_reply(bool enabled, bool approval) {
  return Reply::success(Value::map({{"enabled", enabled}, {"approvalRequired", approval}}));
}

// A report is taken only from a success reply holding a map where both keys are booleans. The text
// "true", a bare boolean, an error and an unimplemented method give no report, so the card cannot
// mistake them for a known state.
TEST(StartupCardRules, OnlyAMapWithBothTruthValuesCounts) {
  EXPECT_TRUE(startup_report_of(state_reply(true, false)).has_value());
  EXPECT_FALSE(startup_report_of(Reply::success(Value::map({{"enabled", true}})))) << "no approvalRequired";
  EXPECT_FALSE(startup_report_of(Reply::success(Value::map({{"enabled", "true"}, {"approvalRequired", false}}))));
  EXPECT_FALSE(startup_report_of(Reply::success(Value(true))));
  EXPECT_FALSE(startup_report_of(Reply::error("startup_unavailable", "not the bundle")));
  EXPECT_FALSE(startup_report_of(Reply::not_implemented()));

  struct Case {
    StartupCardState state;
    const char* hint;
    const char* status;
  };
  StartupCardState unread;
  StartupCardState failed;
  // The problem text becomes the hint as it stands. Its presence also parts this state from the
  // unread one: enabled is unset in both, yet the status differs.
  failed.problem = "读取失败，点击重试";
  StartupCardState waiting;
  waiting.enabled = false;
  // Approval outranks the off state: enabled is false here as in the last case, but the texts are
  // those of the wait.
  waiting.approval_required = true;
  StartupCardState on;
  on.enabled = true;
  StartupCardState off;
  off.enabled = false;
  for (const Case& c : std::vector<Case>{{unread, "登录电脑后自动打开", "读取中"},
                                         {failed, "读取失败，点击重试", "未确认"},
                                         {waiting, "点击前往系统允许", "待系统允许"},
                                         {on, "登录电脑后自动打开", "已开启"},
                                         {off, "登录电脑后自动打开", "已关闭"}}) {
    const StartupCardTexts t = startup_card_texts(c.state);
    EXPECT_EQ(t.hint, c.hint);
    EXPECT_EQ(t.status, c.status);
  }
}

class StartupCardTest : public ::testing::Test, public testing_qt::WithQtApp {
 protected:
  // The host end logs each call and parks its reply, so a test decides when, and whether, the card
  // hears back.
  void SetUp() override {
    host_end.set_method_call_handler([this](const runtime::MethodCall& call, runtime::ReplySink reply) {
      calls.push_back(call.method + (call.method == "velmoraStartupSet"
                                         ? std::string(call.arguments.bool_at("enabled", false) ? "(on)" : "(off)")
                                         : std::string()));
      pending.push_back(std::move(reply));
    });
  }
  void answer(Reply reply) {
    // A fatal assertion leaves this helper only; the calling test runs on.
    ASSERT_FALSE(pending.empty());
    // The newest call: an older one may still wait after its time limit passed.
    runtime::ReplySink sink = std::move(pending.back());
    // Taken out before sending, because a call made while the reply is delivered is pushed to the
    // back, and a later pop would drop that one.
    pending.pop_back();
    sink.send(std::move(reply));
    scheduler.run_pending();
  }
  QString hint() { return card->card()->hintLabel()->text(); }
  QString status() { return card->card()->statusLabel()->text(); }
  // Making the card already sends a read; running the scheduler carries it to the host end, so a
  // test starts with one call pending.
  void make() {
    card = std::make_unique<VelmoraStartupCard>(
        widgets::VelmoraTheme::of(widgets::ThemeContext{common::MyTheme::lightTheme()}), ui_end, scheduler);
    scheduler.run_pending();
  }

  // Members are destroyed in reverse order: the card goes first, then the parked replies, the
  // channels and the messenger, and last the scheduler they run on.
  runtime::ManualScheduler scheduler;
  runtime::Messenger messenger{scheduler};
  std::shared_ptr<runtime::MethodChannel> ui_end =
      std::make_shared<runtime::MethodChannel>(messenger, runtime::MessengerEnd::kUi, "host");
  runtime::MethodChannel host_end{messenger, runtime::MessengerEnd::kHost, "host"};
  std::vector<std::string> calls;
  std::vector<runtime::ReplySink> pending;
  std::unique_ptr<VelmoraStartupCard> card;
};

TEST_F(StartupCardTest, AFailedChangeMakesTheNextPressARead) {
  make();
  EXPECT_EQ(calls, std::vector<std::string>{"velmoraStartupState"});
  EXPECT_EQ(status(), QStringLiteral("读取中"));
  EXPECT_FALSE(card->card()->busy()) << "a read does not show the card busy";
  answer(state_reply(false, false));
  EXPECT_EQ(status(), QStringLiteral("已关闭"));
  EXPECT_FALSE(card->card()->isChecked());

  card->card()->click();
  scheduler.run_pending();
  EXPECT_EQ(calls.back(), "velmoraStartupSet(on)");
  EXPECT_EQ(hint(), QStringLiteral("正在处理…"));
  card->resumed();  // the foreground while applying reads nothing
  scheduler.run_pending();
  // Still the first read and the change.
  EXPECT_EQ(calls.size(), 2u);
  answer(Reply::error("startup_failed", "could not write the entry"));
  EXPECT_EQ(hint(), QStringLiteral("设置未完成，点击重试"));
  EXPECT_EQ(status(), QStringLiteral("未确认"));
  // The failure empties the value rather than putting the earlier false back, as the card no
  // longer knows what the host holds.
  EXPECT_FALSE(card->state().enabled.has_value());

  card->card()->click();
  scheduler.run_pending();
  EXPECT_EQ(calls.back(), "velmoraStartupState") << "the first press after a failure only reads";
  // The read makes the state known again, so the press after it may change it: off asks for on.
  answer(state_reply(false, false));
  card->card()->click();
  scheduler.run_pending();
  EXPECT_EQ(calls.back(), "velmoraStartupSet(on)");
  answer(state_reply(true, false));
  EXPECT_EQ(status(), QStringLiteral("已开启"));
  EXPECT_TRUE(card->card()->isChecked());
}

TEST_F(StartupCardTest, AnApprovalWaitEndsWhenTheAppReturnsAndSilenceRunsIntoTheLimits) {
  make();
  answer(state_reply(false, true));
  EXPECT_EQ(hint(), QStringLiteral("点击前往系统允许"));
  EXPECT_EQ(status(), QStringLiteral("待系统允许"));
  card->card()->click();
  scheduler.run_pending();
  EXPECT_EQ(calls.back(), "velmoraStartupSet(on)") << "with approval required, a press asks to enable";
  // The change is answered with a state too; approval still being required keeps the card waiting.
  answer(state_reply(false, true));
  EXPECT_EQ(status(), QStringLiteral("待系统允许"));
  card->resumed();
  scheduler.run_pending();
  EXPECT_EQ(calls.back(), "velmoraStartupState");
  answer(state_reply(true, false));
  EXPECT_EQ(status(), QStringLiteral("已开启"));

  // A host that never answers: 5 s for a read, 15 s for a change.
  card->resumed();
  scheduler.run_pending();
  scheduler.advance(std::chrono::milliseconds(4999));
  // While a read is under way the last known state stays on show; it gives way to the failure text
  // at exactly 5000 ms.
  EXPECT_EQ(status(), QStringLiteral("已开启"));
  scheduler.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(hint(), QStringLiteral("读取失败，点击重试"));
  card->card()->click();  // reads
  scheduler.run_pending();
  answer(state_reply(true, false));
  // The read reported on, so this press asks for off.
  card->card()->click();  // changes
  scheduler.run_pending();
  EXPECT_EQ(calls.back(), "velmoraStartupSet(off)");
  scheduler.advance(std::chrono::milliseconds(14999));
  EXPECT_EQ(hint(), QStringLiteral("正在处理…"));
  scheduler.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(hint(), QStringLiteral("设置未完成，点击重试"));
  // A late reply after the card went is dropped.
  card->card()->click();
  scheduler.run_pending();
  card.reset();
  // Three replies are still parked: the read and the change that timed out, and the read just
  // pressed for. Sending them must not reach the destroyed card.
  for (runtime::ReplySink& sink : pending) sink.send(state_reply(true, false));
  scheduler.run_pending();
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
