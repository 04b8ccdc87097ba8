// The product's pre-check, pairing flow and incoming approval against the stand-in core's records, on the manual
// scheduler: each stage the backdoor sets shows in the dialog, the code is the core's, the countdown follows the
// core's clock, and a decision carries exactly {"id", "allow"} (read back by Python's json).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "core_dialog_fixture.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/ui/common/velmora_pairing.hpp"

namespace velmora::ui::common {
namespace {

using nlohmann::json;

class VelmoraPairing : public testing::CoreDialogFixture {
 protected:
  // The assertion leaves this helper but not the test that called it, so a refused command is
  // reported and the test runs on.
  void command(const json& c) { ASSERT_TRUE(backdoor->parlane_test_product(c.dump().c_str())) << c; }
  // Compares whole texts of the topmost dialog, so a label that merely contains the wanted words
  // does not count.
  bool shows(const std::string& wanted) {
    for (const std::string& t : shown_texts(top())) {
      if (t == wanted) return true;
    }
    return false;
  }
  // Also false when no button has this label. A negative check therefore passes for a renamed
  // button too, and needs a press or a positive check nearby to prove that the button exists.
  bool enabled(const std::string& label) {
    const ButtonNode* b = find_button(top(), label);
    return b != nullptr && static_cast<bool>(b->on_pressed);
  }
  void tick() {
    auto boxes = testing::find_all<CheckboxNode>(top());
    ASSERT_EQ(boxes.size(), 1u);
    ASSERT_TRUE(static_cast<bool>(boxes[0]->on_changed));
    // The handler is copied before the call because ticking can redraw the dialog and replace the
    // checkbox that holds it.
    auto changed = boxes[0]->on_changed;
    changed(true);
    settle();
  }
  // Moving the clock fires the timers that are due; settling then lets the work they started
  // finish before the test looks at the dialog.
  void wait(std::chrono::milliseconds by) {
    scheduler.advance(by);
    settle();
  }
  std::string core_pairing_code() {
    return json::parse(impl->mainGetCommonSync("velmora-pairing-state").value_or("{}")).value("code", "");
  }
};

TEST_F(VelmoraPairing, APairRequiredConnectionFollowsEachStageAndGoesOnOncePaired) {
  command({{"require_pairing", true}});
  auto prepared = prepareVelmoraConnection(env, manager, "127.0.0.1");
  settle();
  // The task stays open while the dialog waits for the user.
  ASSERT_FALSE(prepared.is_ready());
  EXPECT_TRUE(shows("首次连接 · 确认电脑"));
  EXPECT_TRUE(shows("127.0.0.1"));
  press("请求配对");
  EXPECT_TRUE(shows("正在联系对方…"));
  EXPECT_TRUE(shows(core_pairing_code())) << "the code the core made";
  // The request button now carries this label and is disabled, so a second request cannot be sent
  // while one is running.
  EXPECT_FALSE(enabled("等待对方确认"));
  // Setting the stage in the core changes nothing on screen by itself. The dialog learns of it at
  // its next poll, 500 ms later.
  command({{"pairing_stage", {{"stage", "waiting"}}}});
  wait(std::chrono::milliseconds(500));
  EXPECT_TRUE(shows("等待对方核对并允许配对，最长约 90 秒。"));
  command({{"pairing_stage", {{"stage", "approved"}}}});
  wait(std::chrono::milliseconds(500));
  EXPECT_TRUE(shows("对方已允许配对"));
  EXPECT_FALSE(enabled("继续登录")) << "not before the codes were checked";
  tick();
  press("继续登录");
  ASSERT_TRUE(prepared.is_ready());
  EXPECT_TRUE(prepared.result());
  EXPECT_EQ(manager.top(), nullptr);
  // An empty answer means that nothing stands in the way. The fallback "?" keeps a missing answer
  // from passing as that empty one.
  EXPECT_EQ(impl->mainGetCommonSync("velmora-connection-check:127.0.0.1").value_or("?"), "");
  // With the pairing saved the next pre-check opens nothing.
  auto again = prepareVelmoraConnection(env, manager, "127.0.0.1");
  settle();
  ASSERT_TRUE(again.is_ready());
  EXPECT_TRUE(again.result());
}

TEST_F(VelmoraPairing, ErrorsStayUntilTheNextRequestAndCancelEndsWithoutAConnection) {
  command({{"require_pairing", true}});
  auto prepared = prepareVelmoraConnection(env, manager, "10.0.0.9");
  settle();
  press("请求配对");
  command({{"pairing_stage", {{"stage", "error"}, {"error", "对方拒绝了配对"}}}});
  wait(std::chrono::milliseconds(500));
  EXPECT_TRUE(shows("对方拒绝了配对"));
  EXPECT_TRUE(enabled("重新请求"));
  press("重新请求");
  EXPECT_FALSE(shows("对方拒绝了配对"));
  // One timer after the second request: two polls in 500 ms would mean the first one still ran.
  backdoor->parlane_test_clear_call_log();
  wait(std::chrono::milliseconds(500));
  int polls = 0;
  // The comparison adds 1 for each read of the pairing state; reads of other keys add 0.
  for (const json& call : backdoor->calls_of("main_get_common")) polls += call["args"]["key"] == "velmora-pairing-state";
  EXPECT_EQ(polls, 1);
  press("取消");
  ASSERT_TRUE(prepared.is_ready());
  EXPECT_FALSE(prepared.result());
  // Once a request was made, cancelling has to reach the core as well, or the pairing would go on
  // there without a dialog.
  EXPECT_EQ(json::parse(impl->mainGetCommonSync("velmora-pairing-state").value_or("{}"))["stage"], "cancelled");
}

// Each drawing replaces the dialog's widgets (the focus on the tick, what a screen reader was reading): a poll that
// brings nothing new leaves it as it is, and a new stage or an unreadable answer is drawn once.
TEST_F(VelmoraPairing, OnlyAPollThatBringsSomethingNewDrawsTheDialogAgain) {
  command({{"require_pairing", true}});
  auto prepared = prepareVelmoraConnection(env, manager, "127.0.0.1");
  settle();
  press("请求配对");
  // Taken after the press, so the redraws caused by the request itself are not counted below.
  const int after_request = overlay.rebuilds;
  for (int poll = 0; poll < 3; ++poll) wait(std::chrono::milliseconds(500));
  EXPECT_TRUE(shows("正在联系对方…"));
  EXPECT_EQ(overlay.rebuilds, after_request) << "three polls of the same answer";
  command({{"pairing_stage", {{"stage", "waiting"}}}});
  // The first of these polls brings the new stage and draws. The other two repeat it, so the count
  // rises by 1 and not by 3.
  for (int poll = 0; poll < 3; ++poll) wait(std::chrono::milliseconds(500));
  EXPECT_TRUE(shows("等待对方核对并允许配对，最长约 90 秒。"));
  EXPECT_EQ(overlay.rebuilds, after_request + 1);
  backdoor->parlane_test_set_common("velmora-pairing-state", "");
  for (int poll = 0; poll < 3; ++poll) wait(std::chrono::milliseconds(500));
  EXPECT_TRUE(shows("配对状态暂时无法读取，请取消后重试。"));
  EXPECT_EQ(overlay.rebuilds, after_request + 2);
  backdoor->parlane_test_set_common("velmora-pairing-state", nullptr);
  press("取消");
  ASSERT_TRUE(prepared.is_ready());
}

TEST_F(VelmoraPairing, CancelBeforeARequestWritesNothing) {
  auto flow = showVelmoraPairingFlow(env, manager, "10.0.0.1");
  settle();
  EXPECT_EQ(top().onCancel, nullptr) << "Escape does not close a decision dialog";
  backdoor->parlane_test_clear_call_log();
  press("取消");
  ASSERT_TRUE(flow.is_ready());
  EXPECT_FALSE(flow.result());
  // No request was made, so the core has nothing to cancel and no value may be written.
  EXPECT_TRUE(backdoor->calls_of("main_set_common").empty());
}

TEST_F(VelmoraPairing, AnyOtherCheckAnswerIsShownAndStops) {
  // The capitals matter: this answer must not open the pairing dialog but appear word for word as
  // the reason.
  backdoor->parlane_test_set_common("velmora-connection-check:10.0.0.2", "Pair-Required");
  auto prepared = prepareVelmoraConnection(env, manager, "10.0.0.2");
  settle();
  EXPECT_TRUE(shows("暂时无法连接"));
  EXPECT_TRUE(shows("Pair-Required")) << "compared exactly";
  press("返回");
  ASSERT_TRUE(prepared.is_ready());
  EXPECT_FALSE(prepared.result());
}

// Picks the decision writes out of the logged calls and has Python read each as a list of pairs,
// which keeps member order and repeated keys visible. The result nests three deep: decisions,
// their members, and each member as name and value. No decisions give an empty array.
json decisions_in_order(const json& calls) {
  std::string values;
  for (const json& call : calls) {
    if (call["args"]["key"] == "velmora-pair-decision") values += call["args"]["value"].get<std::string>() + "\n";
  }
  const auto read = velmora::testing::run_python(
      "import json,sys\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    print(json.dumps(json.loads(line, object_pairs_hook=lambda p: p)))\n",
      {}, values);
  EXPECT_EQ(read.exit_code, 0) << read.err;
  json out = json::array();
  std::istringstream in(read.out);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

TEST_F(VelmoraPairing, TheApprovalFollowsRemainingAndAllowWritesExactlyIdAndAllow) {
  command({{"incoming", {{"id", "in-1"}, {"address", "10.0.0.7"}, {"code", "123 456"}, {"seconds", 60}}}});
  const std::string request = impl->mainGetCommonSync("velmora-incoming-pair").value_or("");
  bool blocked = false;
  // The guard reads blocked at the moment of the click, through the reference, so the test can
  // switch it between two presses. True means that the click is dropped.
  ClickGuard guard = [&blocked]() -> runtime::Task<bool> { co_return blocked; };
  auto dialog = showVelmoraIncomingPair(env, manager, request, guard);
  settle();
  EXPECT_TRUE(shows("有电脑请求首次配对"));
  EXPECT_TRUE(shows("123 456"));
  EXPECT_TRUE(shows(velmoraIncomingCountdown(false, 60, false)));
  // The core's clock and the scheduler move separately. The core advances 20 s and the scheduler 1
  // s, so 60 becomes 40, where a countdown kept in the dialog would show 59.
  command({{"advance_ms", 20000}});
  wait(std::chrono::seconds(1));
  EXPECT_TRUE(shows(velmoraIncomingCountdown(false, 40, false))) << "the core's remaining, not a local countdown";
  EXPECT_FALSE(enabled("允许配对"));
  tick();
  // The box is already ticked, so the guard is the one thing left that can stop this click.
  blocked = true;
  backdoor->parlane_test_clear_call_log();
  press("允许配对");
  EXPECT_TRUE(decisions_in_order(backdoor->calls_of("main_set_common")).empty()) << "a click through remote input";
  blocked = false;
  press("允许配对");
  ASSERT_TRUE(dialog.is_ready());
  // The log was cleared before the dropped click, so it spans both presses and must hold exactly
  // one decision.
  EXPECT_EQ(decisions_in_order(backdoor->calls_of("main_set_common")),
            json::parse(R"([[["id","in-1"],["allow",true]]])"));
}

TEST_F(VelmoraPairing, TheApprovalClosesOnLapseAndAnUnreadableStateLeavesOnlyRefuse) {
  command({{"incoming", {{"id", "in-2"}, {"kind", "controller-reapproval"}, {"legacy", true}, {"seconds", 3}}}});
  auto lapsing = showVelmoraIncomingPair(env, manager, impl->mainGetCommonSync("velmora-incoming-pair").value_or(""), {});
  settle();
  EXPECT_TRUE(shows("允许这台电脑重新接入？"));
  EXPECT_TRUE(shows(velmoraIncomingCountdown(true, 3, true)));
  // This uses up the whole 3 seconds of the request. The dialog then has to close at its next poll
  // without a press.
  command({{"advance_ms", 3000}});
  wait(std::chrono::seconds(1));
  EXPECT_TRUE(lapsing.is_ready()) << "the core no longer reports it";

  command({{"incoming", {{"id", "in-3"}, {"seconds", 60}}}});
  auto unreadable = showVelmoraIncomingPair(env, manager, impl->mainGetCommonSync("velmora-incoming-pair").value_or(""), {});
  settle();
  // Ticked beforehand, so the disabled button further down is the result of the unreadable state
  // and not of a missing tick.
  tick();
  backdoor->parlane_test_set_common("velmora-incoming-pair", "");
  wait(std::chrono::seconds(1));
  EXPECT_TRUE(shows("无法确认请求状态，请拒绝后重试。"));
  EXPECT_FALSE(enabled("允许配对"));
  backdoor->parlane_test_set_common("velmora-incoming-pair", nullptr);
  press("拒绝");
  ASSERT_TRUE(unreadable.is_ready());
  // The log is not cleared in this test, so the single entry also shows that the lapsed request
  // "in-2" wrote no decision.
  EXPECT_EQ(decisions_in_order(backdoor->calls_of("main_set_common")),
            json::parse(R"([[["id","in-3"],["allow",false]]])"));
}

// The seconds go into the text as given. With false as first argument the deadline opens the line,
// and with true it closes it.
TEST(VelmoraIncomingCountdown, LinesOfBothKinds) {
  EXPECT_EQ(velmoraIncomingCountdown(false, 90, true), "请求将在 90 秒后失效。配对后，对方仍需通过允许接入的系统账号验证。");
  EXPECT_EQ(velmoraIncomingCountdown(true, 5, false), "系统登录验证已通过，仍需你允许后才能控制本机。请求将在 5 秒后失效。");
}

}  // namespace
}  // namespace velmora::ui::common
