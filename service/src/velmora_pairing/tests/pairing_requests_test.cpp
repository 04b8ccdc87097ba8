// The pending requests' views and the decisions on them, on instants of the test's own.
#include <gtest/gtest.h>

#include "records_fixture.hpp"
#include "service/device_auth/controller_policy.hpp"
#include "service/pairing/pairing_requests.hpp"

namespace service::pairing {
namespace {

using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::steady_clock;

// Far from the clock's zero point, so instants such as t0 - 95s stay positive.
const MonoTime t0 = MonoTime{} + 1000h;

// Fills the slots directly, in the place of the connection handling, and reads the recorded
// decisions back from them.
class PairingTest : public service::testing::RecordsTest {
 protected:
  // The slots are statics and outlive a test, so each test starts by emptying them.
  void SetUp() override {
    RecordsTest::SetUp();
    **pairing_lock().lock() = PairingRequest{};
    **controller_request_lock().lock() = ControllerRequest{};
    (*device_request_lock().lock())->clear();
  }
  // Replaces the whole slot, which also puts a decided request back to Awaiting.
  void pairing(MonoTime deadline) {
    **pairing_lock().lock() = PairingRequest{"p-1", "10.0.0.9", "123456", deadline, Decision::Awaiting};
  }
  // An empty `key` makes the view report legacy; `revision` must equal that of the saved policy
  // for a decision to be accepted.
  void controller(MonoTime created, std::string key = "ck", std::uint64_t revision = 0) {
    **controller_request_lock().lock() =
        ControllerRequest{"controller-1", "alice", std::move(key), "10.0.0.8", created, revision, Decision::Awaiting};
  }
  Decision pairing_decision() { return (*pairing_lock().lock())->decision; }
  Decision controller_decision() { return (*controller_request_lock().lock())->decision; }
};

// Follows one pairing through view, expiry, refused texts, decision and repeat, then a broken
// lock.
TEST_F(PairingTest, PairingViewAndDecisions) {
  EXPECT_EQ(pairing_pending_request_json(t0), "null");
  EXPECT_EQ(apply_pairing_decision(R"({"id":"p-1","allow":true})", t0), kPairingExpired);
  pairing(t0 + 30s);
  EXPECT_EQ(pairing_pending_request_json(t0), R"({"address":"10.0.0.9","code":"123456","id":"p-1","remaining":30})");
  // 999 ms are left: the count truncates to 0 but the request is still shown.
  EXPECT_EQ(pairing_pending_request_json(t0 + 29s + 1ms),
            R"({"address":"10.0.0.9","code":"123456","id":"p-1","remaining":0})");
  EXPECT_EQ(pairing_pending_request_json(t0 + 30s), "null");  // the report turns at the deadline
  // The deadline itself is already too late, for the decision as for the view.
  EXPECT_EQ(apply_pairing_decision(R"({"id":"p-1","allow":true})", t0 + 30s), kPairingExpired);
  struct Case {
    std::string text;
    std::optional<std::string> refusal;
  };
  // The first four fail in the reader and get the invalid text; the last parses well but names
  // another id, so it gets the expired text.
  const Case refused[] = {
      {"not json", "确认信息不正确"},
      {R"({"id":"p-1"})", "确认信息不正确"},
      {R"({"id":"p-1","allow":true,"allow":false})", "确认信息不正确"},
      {R"({"id":"p-1","allow":"yes"})", "确认信息不正确"},
      {R"({"id":"p-2","allow":true})", std::string(kPairingExpired)},
  };
  for (const auto& c : refused) EXPECT_EQ(apply_pairing_decision(c.text, t0), c.refusal) << c.text;
  // The cases above share one pending request, which works only because a refusal leaves the slot
  // as it was.
  EXPECT_EQ(pairing_decision(), Decision::Awaiting);
  // A third member is ignored for a pairing; the array form is read.
  EXPECT_EQ(apply_pairing_decision(R"({"id":"p-1","allow":false,"extra":1})", t0), std::nullopt);
  EXPECT_EQ(pairing_decision(), Decision::Refused);
  EXPECT_EQ(apply_pairing_decision(R"(["p-1",true])", t0), kPairingExpired);  // decided already: the first stands
  EXPECT_EQ(pairing_decision(), Decision::Refused);
  // The slot was decided, so a new request is needed before Allowed can be recorded.
  pairing(t0 + 30s);
  EXPECT_EQ(apply_pairing_decision(R"(["p-1",true])", t0), std::nullopt);
  EXPECT_EQ(pairing_decision(), Decision::Allowed);
  // A broken pairing lock.
  pairing_lock().mark_broken();
  EXPECT_EQ(pairing_pending_request_json(t0), "null");
  // Same answer as with nothing pending: the caller cannot tell a broken lock from an expired
  // request.
  EXPECT_EQ(apply_pairing_decision(R"(["p-1",true])", t0), kPairingExpired);
}

// Meets the checks roughly in the order the function makes them, with one request pending through
// the refusals, and then records decisions.
TEST_F(PairingTest, ControllerDecisionSteps) {
  allow(R"(["alice"])");
  const device_auth::Confirmation alice = std::string("alice");
  const std::string allow_text = R"({"id":"controller-1","allow":true})";
  EXPECT_TRUE(is_controller_decision(allow_text));
  // The prefix alone is enough; nothing has to follow the dash.
  EXPECT_TRUE(is_controller_decision(R"({"id":"controller-"})"));
  EXPECT_FALSE(is_controller_decision(R"({"id":"controller"})"));
  // An array has no member names to look up, so the answer is false although the decision reader
  // accepts this form.
  EXPECT_FALSE(is_controller_decision(R"(["controller-1",true])"));
  EXPECT_FALSE(is_controller_decision(R"({"id":5})"));
  EXPECT_FALSE(is_controller_decision("controller-"));

  // The confirmation's error comes back word for word, before the text or the slot is looked at.
  EXPECT_EQ(apply_controller_pairing_decision(velmora::err(std::string("当前桌面不可用")), allow_text, t0),
            "当前桌面不可用");
  EXPECT_EQ(apply_controller_pairing_decision(alice, allow_text, t0), "请求已过期");  // nothing pending
  controller(t0);
  // 257 bytes is refused before any lock: a broken lock does not change the answer.
  std::string long_text = R"({"id":"controller-1","allow":true,"x":")";
  // The opening part is 39 bytes and the closing quote and brace are 2, so 216 letters bring the
  // text to 257, one over the limit.
  long_text += std::string(257 - long_text.size() - 2, 'a') + "\"}";
  ASSERT_EQ(long_text.size(), 257u);
  // The strict reader would refuse the extra member as well, but with another text, so this answer
  // shows that the size check came first.
  EXPECT_EQ(apply_controller_pairing_decision(alice, long_text, t0), "确认信息无效");
  // The same kind of extra member that a pairing decision ignores is an error here.
  EXPECT_NE(apply_controller_pairing_decision(alice, R"({"id":"controller-1","allow":true,"x":1})", t0)->find("unknown field"),
            std::string::npos);
  // Exactly 90 s is outside the window, since the comparison is strict.
  EXPECT_EQ(apply_controller_pairing_decision(alice, allow_text, t0 + 90s), "请求已过期");
  // The request belongs to alice, so a confirmation by bob does not count.
  EXPECT_EQ(apply_controller_pairing_decision(std::string("bob"), allow_text, t0), "接入状态已变化，请重新连接");
  set_console("bob", 502);  // the account is no longer the console user's
  EXPECT_EQ(apply_controller_pairing_decision(alice, allow_text, t0), "接入状态已变化，请重新连接");
  set_console("alice", 501);
  // A revocation between the request and the decision raised the revision.
  ASSERT_TRUE(device_auth::save_controller_policy("alice", device_auth::Policy{true, 1, {}}));
  // The saved policy has revision 1 while the pending request still carries 0.
  EXPECT_EQ(apply_controller_pairing_decision(alice, allow_text, t0), "接入状态已变化，请重新连接");
  // None of the refusals since the request was placed has written to the slot.
  EXPECT_EQ(controller_decision(), Decision::Awaiting);
  controller(t0, "ck", 1);
  // 89.9 s is inside the window, and the request now carries revision 1 like the policy.
  EXPECT_EQ(apply_controller_pairing_decision(alice, allow_text, t0 + 89s + 900ms), std::nullopt);
  EXPECT_EQ(controller_decision(), Decision::Allowed);
  // Id and age still fit; only the earlier decision makes this one fail, and Allowed stays.
  EXPECT_EQ(apply_controller_pairing_decision(alice, R"({"id":"controller-1","allow":false})", t0), "请求已过期");
  EXPECT_EQ(controller_decision(), Decision::Allowed);
  // A created instant later than now counts as fresh.
  controller(t0 + 10s, "ck", 1);
  // The array form works here too: position 0 is the id, position 1 is allow.
  EXPECT_EQ(apply_controller_pairing_decision(alice, R"(["controller-1",false])", t0), std::nullopt);
  EXPECT_EQ(controller_decision(), Decision::Refused);

  controller(t0, "ck", 1);
  controller_request_lock().mark_broken();
  // A broken lock has its own text here, unlike on the pairing side, where it reads as expired.
  EXPECT_EQ(apply_controller_pairing_decision(alice, allow_text, t0), "授权暂不可用");
  EXPECT_EQ(controller_reapproval_pending_json(t0), std::nullopt);
}

TEST_F(PairingTest, ReapprovalView) {
  EXPECT_EQ(controller_reapproval_pending_json(t0), std::nullopt);
  // 89.4 s have passed, so 600 ms are left and truncate to 0; the view is still given.
  controller(t0 - 89400ms);
  EXPECT_EQ(controller_reapproval_pending_json(t0),
            R"({"address":"10.0.0.8","code":"","id":"controller-1","kind":"controller-reapproval","legacy":false,"remaining":0})");
  // 79.5 s are left, shown as 79; the empty key turns legacy to true.
  controller(t0 - 10500ms, "");
  EXPECT_EQ(controller_reapproval_pending_json(t0),
            R"({"address":"10.0.0.8","code":"","id":"controller-1","kind":"controller-reapproval","legacy":true,"remaining":79})");
  controller(t0 - 90s);
  EXPECT_EQ(controller_reapproval_pending_json(t0), std::nullopt);
  controller(t0);
  // The request is fresh but is alice's, and the view is only for the account at the console.
  set_console("bob", 502);
  EXPECT_EQ(controller_reapproval_pending_json(t0), std::nullopt);
  set_console("loginwindow", 0);
  EXPECT_EQ(controller_reapproval_pending_json(t0), std::nullopt);
}

TEST_F(PairingTest, DeviceRequestView) {
  EXPECT_EQ(device_incoming_pending_json(t0), "null");
  {
    // The inner block gives the lock back before the view takes it.
    auto table = device_request_lock().lock();
    (*table)->push_back({"old", DeviceAuthRequest{"Old Mac", "alice", "111", t0 - 95s, Decision::Awaiting, "a", "i"}});
    (*table)->push_back({"done", DeviceAuthRequest{"Done", "alice", "222", t0 - 5s, Decision::Allowed, "a", "i"}});
    (*table)->push_back({"new", DeviceAuthRequest{"New \"Mac\"", "bob", "333", t0 - 5s, Decision::Awaiting, "a", "i"}});
    (*table)->push_back({"future", DeviceAuthRequest{"F", "bob", "444", t0 + 5s, Decision::Awaiting, "a", "i"}});
  }
  // "old" is removed at 95 s, "done" is skipped as decided, and "new" is the first one awaiting,
  // ahead of "future". The quotes in its name come out escaped.
  EXPECT_EQ(device_incoming_pending_json(t0), R"({"account":"bob","code":"333","id":"new","name":"New \"Mac\""})");
  auto table = device_request_lock().lock();
  ASSERT_EQ((*table)->size(), 3u);  // the 95 s old one went; the decided one stays
  // Removal keeps the order of the remaining entries, so "done" moves to the front.
  EXPECT_EQ((**table)[0].first, "done");
}

}  // namespace
}  // namespace service::pairing
