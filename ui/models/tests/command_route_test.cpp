// The product's Command-key route of a session against the stand-in core's options: what it tells the app host
// for each peer platform and voice setting, that an unchanged state is not sent twice, that a refusal lets the next
// sync send again, and that outside the product nothing is sent.

#include <gtest/gtest.h>

#include "session_test_support.hpp"
#include "velmora/ui/consts/consts.hpp"
#include "velmora/ui/models/command_route.hpp"

namespace velmora::ui::models {
namespace {

class CommandRouteTest : public testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    env.isProduct = [this] { return product; };
    context.messenger = &messenger;
    messenger.set_handler(runtime::MessengerEnd::kHost, consts::kHostChannelName,
                          [this](const runtime::MethodCall& call, runtime::ReplySink reply) {
                            sent.push_back(call.arguments);
                            reply.success(runtime::Value(answer));
                          });
  }
  void set_local(const std::string& key, const std::string& value) {
    runtime::Task<void> storing = [](bridge::ParlaneImpl& core, std::string k, std::string v) -> runtime::Task<void> {
      bridge::CoreFuture<void> set = core.mainSetLocalOption(k, v);
      (void)co_await std::move(set);
    }(*impl, key, value);
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, storing));
  }
  void peer(const std::string& platform) {
    push({{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "u"}, {"hostname", "h"}, {"platform", platform},
          {"sas_enabled", "false"}, {"current_display", "0"},
          {"displays", nlohmann::json::array({{{"x", 0}, {"y", 0}, {"width", 64}, {"height", 48}}}).dump()},
          {"features", "{}"}, {"platform_additions", ""}});
    push({{"name", "permission"}, {"keyboard", "true"}});
  }
  bool flag(const runtime::Value& v, const char* key) {
    const runtime::Value* f = v.find(key);
    return f != nullptr && f->as_bool() && *f->as_bool();
  }

  static constexpr const char* kPeer = "123456789";
  runtime::Messenger messenger{scheduler};
  std::vector<runtime::Value> sent;
  bool answer = true;
  bool product = true;
};

TEST_F(CommandRouteTest, TheRouteFollowsTheGrabAndTheVoiceSettingsAndIsSentOnlyWhenItChanges) {
  struct Case {
    const char* platform;
    const char* priority;  // "velmora-local-voice-priority"
    bool voice;
  };
  const Case cases[] = {{"Mac OS", "", true},  {"Windows", "Y", true}, {"Linux", "", true},
                        {"Android", "", false}, {"Mac OS", "N", false}, {"Linux", "N", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " priority '" + c.priority + "'");
    set_local("velmora-local-voice-priority", c.priority);
    set_local("velmora-local-voice-shortcut", R"({"key":"F5"})");
    start(kPeer);
    peer(c.platform);
    CommandRoute route(context, *ffi);
    sent.clear();
    route.sync(true);
    route.sync(true);
    settle();
    ASSERT_EQ(sent.size(), 1u) << "an unchanged state is sent once";
    EXPECT_EQ(sent[0].string_at("owner", ""), sid());
    EXPECT_TRUE(flag(sent[0], "enabled"));
    EXPECT_EQ(flag(sent[0], "voiceEnabled"), c.voice);
    EXPECT_EQ(sent[0].string_at("voice", ""), R"({"key":"F5"})");
    route.sync(false);
    settle();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(flag(sent[1], "enabled"));
    ffi->dialogManager().dismissAll();
  }

  // Refused: the same state goes out again on the next sync.
  start(kPeer);
  peer("Linux");
  CommandRoute route(context, *ffi);
  sent.clear();
  answer = false;
  route.sync(true);
  settle();
  EXPECT_TRUE(route.lastSignature().empty());
  answer = true;
  route.sync(true);
  settle();
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_FALSE(route.lastSignature().empty());
  // The keyboard withdrawn: the route closes although the view still holds the focus.
  push({{"name", "permission"}, {"keyboard", "false"}});
  route.sync(true);
  settle();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FALSE(flag(sent[2], "enabled"));
}

TEST_F(CommandRouteTest, OutsideTheProductNothingIsSent) {
  product = false;
  start(kPeer);
  peer("Mac OS");
  CommandRoute route(context, *ffi);
  route.sync(true);
  settle();
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace velmora::ui::models
