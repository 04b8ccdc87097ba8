// The grant report, the removal request and the revocation of a controller against a history file and a policy.
#include <gtest/gtest.h>

#include <fstream>

#include "records_fixture.hpp"
#include "service/device_auth/controller_policy.hpp"
#include "service/device_auth/device_grants.hpp"
#include "service/history/incoming_history.hpp"

namespace service::device_auth {
namespace {

// Grant number i in the object form of the store, with the four members the reader asks for. The
// identity is the same text in each one, so a single search for "secret-id" covers a whole list.
std::string grant(int i) {
  return R"({"key":"k)" + std::to_string(i) + R"(","account":"alice","identity":"secret-id","label":"Mac )" +
         std::to_string(i) + R"("})";
}
// The first grant gets no comma before it, so n = 0 gives "[]" and n = 2 gives two objects with
// one comma between them.
std::string grants(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + grant(i);
  return out + "]";
}

TEST(DeviceGrantStatus, Reports) {
  // One answer for each malformed store below. The device list in it is empty: a store with a bad
  // entry is refused whole, not reported in part.
  const std::string unreadable = R"({"devices":[],"enabled":false,"error":"设备授权数据无法读取"})";
  struct Case {
    std::string store;
    std::string answer;
  };
  // The accepted entry is in the array form, read by position as key, account, identity, label.
  // Its answer drops the identity and gives the label as "name", with the quotes escaped again.
  // The refused objects each break one rule: a member missing, unknown, repeated or of the wrong
  // type. 33 grants is one more than the reader takes and has its own message.
  const Case cases[] = {
      {"", R"({"devices":[],"enabled":false})"},
      {"[]", R"({"devices":[],"enabled":false})"},
      {" [ ] ", R"({"devices":[],"enabled":false})"},
      {R"([["k","alice","id","Mac \"1\""]])", R"({"devices":[{"account":"alice","key":"k","name":"Mac \"1\""}],"enabled":false})"},
      {R"([{"key":"k","account":"a","label":"l"}])", unreadable},
      {R"([{"key":"k","account":"a","identity":"i","label":"l","x":"y"}])", unreadable},
      {R"([{"key":"k","key":"k","account":"a","identity":"i","label":"l"}])", unreadable},
      {R"([{"key":1,"account":"a","identity":"i","label":"l"}])", unreadable},
      {R"([] x)", unreadable},
      {R"({})", unreadable},
      {grants(33), R"({"devices":[],"enabled":false,"error":"设备授权数量异常"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_auth_status_json_of(c.store), c.answer) << c.store;
  // 32 is the largest count accepted. Looking for k31, the last one made, shows that the list is
  // not cut short.
  const std::string listed = device_auth_status_json_of(grants(32));
  EXPECT_NE(listed.find(R"({"account":"alice","key":"k31","name":"Mac 31"})"), std::string::npos);
  // The identity is stored with each grant but must not reach the report.
  EXPECT_EQ(listed.find("secret-id"), std::string::npos);
}

TEST(Removal, Limits) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Both bounds are inclusive: 512 bytes of address and 128 of key pass together, while 513 or 129
  // fails alone. The array form is read by position, address first. An object must hold exactly
  // these two members, once each.
  const Case cases[] = {
      {R"({"address":"1.2.3.4","key":"k"})", true},
      {R"(["1.2.3.4","k"])", true},
      {R"({"address":")" + std::string(512, 'a') + R"(","key":")" + std::string(128, 'k') + R"("})", true},
      {R"({"address":")" + std::string(513, 'a') + R"(","key":"k"})", false},
      {R"({"address":"a","key":")" + std::string(129, 'k') + R"("})", false},
      {R"({"address":"a","key":"k","x":1})", false},
      {R"({"address":"a","address":"a","key":"k"})", false},
      {R"({"address":"a"})", false},
      {R"({"address":"a","key":"k"})" + std::string(2048, ' '), false},  // over 2048 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(parse_removal(c.text).has_value(), c.ok) << c.text.substr(0, 60);
  EXPECT_EQ(parse_removal(std::string(2049, ' ')).error(), "删除请求无效");
}

// The history and the policy lie under the fixture's temporary home, so each test starts with
// neither file.
class RevocationTest : public service::testing::RecordsTest {
 protected:
  // Replaces alice's whole history. The directory is made first because an output stream does not
  // create missing parents.
  void history(const std::string& toml) {
    const auto path = history::incoming_history_path("alice");
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << toml;
  }
  // The file's raw bytes, so the comparisons below also fix the member order and the spacing. A
  // missing file reads as "".
  std::string policy_bytes() {
    std::ifstream in(controller_policy_path("alice"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// The steps build on one another: each one starts from the history and the policy that the earlier
// ones left, so their order matters.
TEST_F(RevocationTest, Steps) {
  const Confirmation alice = std::string("alice");
  const std::string removal = R"({"address":"10.0.0.2","key":"ck"})";
  // An unconfirmed request gets its own reason back, ahead of any look at the history, which does
  // not exist yet.
  EXPECT_EQ(revoke_controller_grant(velmora::err(std::string("请在被控端桌面确认")), removal), "请在被控端桌面确认");
  EXPECT_EQ(revoke_controller_grant(alice, removal), "记录已变化，请刷新后再删除");  // no history
  history("[[records]]\naddress = \"10.0.0.2\"\nname = \"m\"\nplatform = \"Mac\"\ntime = 5\ncontroller_key = \"ck\"\n"
          "[[records]]\naddress = \"10.0.0.3\"\nname = \"m\"\nplatform = \"Mac\"\ntime = 6\n");
  // The address is on record but with another key: address and key must match in the same record.
  EXPECT_EQ(revoke_controller_grant(alice, R"({"address":"10.0.0.2","key":"other"})"), "记录已变化，请刷新后再删除");
  // Recorded but not in the policy (which does not exist yet): refused, nothing written.
  EXPECT_EQ(revoke_controller_grant(alice, removal), "设备身份尚未登记");
  EXPECT_FALSE(std::filesystem::exists(controller_policy_path("alice")));
  // An empty key (the second record has none) raises the revision and sets strict.
  EXPECT_EQ(revoke_controller_grant(alice, R"({"address":"10.0.0.3","key":""})"), std::nullopt);
  EXPECT_EQ(policy_bytes(), R"({"strict":true,"revision":1,"devices":{}})");
  // Starts from strict off, revision 1 and an allowed device at epoch 4. The revocation turns
  // strict on, gives revision 2, and sets the device to not allowed at epoch 5.
  ASSERT_TRUE(save_controller_policy("alice", Policy{false, 1, {{"ck", {true, 4}}}}));
  EXPECT_EQ(revoke_controller_grant(alice, removal), std::nullopt);
  EXPECT_EQ(policy_bytes(), R"({"strict":true,"revision":2,"devices":{"ck":{"allowed":false,"epoch":5}}})");
  EXPECT_EQ(revoke_controller_grant(alice, removal), std::nullopt);  // again: counted again
  EXPECT_EQ(policy_bytes(), R"({"strict":true,"revision":3,"devices":{"ck":{"allowed":false,"epoch":6}}})");

  // Counters at their largest: refused and the file as it was.
  ASSERT_TRUE(save_controller_policy("alice", Policy{false, UINT64_MAX, {{"ck", {true, 0}}}}));
  // Taken after the save, so the comparison shows that a refusal changes neither the flags nor the
  // other counter.
  std::string before = policy_bytes();
  EXPECT_EQ(revoke_controller_grant(alice, removal), "授权版本异常");
  EXPECT_EQ(policy_bytes(), before);
  // The revision has room here, so the device's epoch alone causes the refusal, and the revision
  // must not move either.
  ASSERT_TRUE(save_controller_policy("alice", Policy{false, 0, {{"ck", {true, UINT64_MAX}}}}));
  before = policy_bytes();
  EXPECT_EQ(revoke_controller_grant(alice, removal), "设备版本异常");
  EXPECT_EQ(policy_bytes(), before);
  // A damaged policy: the reader's message, the file not rewritten.
  {
    std::ofstream(controller_policy_path("alice"), std::ios::binary) << R"({"strict":false})";
  }
  // The message is the policy reader's own, so only a part of it is matched.
  EXPECT_NE(revoke_controller_grant(alice, removal)->find("missing field"), std::string::npos);
  EXPECT_EQ(policy_bytes(), R"({"strict":false})");

  // Broken locks refuse before touching any file.
  history::history_lock().mark_broken();
  // The record is still in the history, so the lock is what refuses here. The policy is still the
  // damaged one, and the answer shows that the history is asked first.
  EXPECT_EQ(revoke_controller_grant(alice, removal), "记录已变化，请刷新后再删除");
}

// The record has no controller key, so a request with an empty key matches it. With a working lock
// this would succeed and create the policy, as in the test above.
TEST_F(RevocationTest, BrokenPolicyLockRefuses) {
  history("[[records]]\naddress = \"a\"\nname = \"m\"\nplatform = \"Mac\"\ntime = 5\n");
  // An exception leaving the section marks the lock for good.
  try {
    auto guard = policy_lock().lock();
    ASSERT_TRUE(guard);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(policy_lock().broken());
  EXPECT_EQ(revoke_controller_grant(std::string("alice"), R"({"address":"a","key":""})"), "授权暂不可用");
  EXPECT_FALSE(std::filesystem::exists(controller_policy_path("alice")));
}

}  // namespace
}  // namespace service::device_auth
