// The tab-drag client against a host end that answers as the app does: the calls' names and arguments, the drop
// window's id, and the nothing of a refused, failed or elsewhere-ended drag; the hand-over request's text read by
// Python's json and accepted by the receiving window's check.

#include <gtest/gtest.h>

#include "session_test_support.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/ui/models/velmora_tab_drag.hpp"
#include "velmora/ui/models/window_method_args.hpp"

namespace velmora::ui::models {
namespace {

class VelmoraTabDragTest : public testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    messenger.set_handler(runtime::MessengerEnd::kHost, VelmoraTabDrag::kChannelName,
                          [this](const runtime::MethodCall& call, runtime::ReplySink reply) {
                            calls.push_back(call);
                            reply.send(answer);
                          });
  }
  template <typename T>
  T run(runtime::Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      EXPECT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, task));
    } else {
      EXPECT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, task));
      return task.result();
    }
  }
  runtime::Messenger messenger{scheduler};
  std::vector<runtime::MethodCall> calls;
  runtime::Reply answer = runtime::Reply::success();
};

TEST_F(VelmoraTabDragTest, RegistersItsWindowAndAsksWhereATabWasDropped) {
  VelmoraTabDrag drag(messenger);
  run(drag.registerWindow(7));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "register");
  const runtime::Value* id = calls[0].arguments.find("windowId");
  const runtime::Value* height = calls[0].arguments.find("height");
  ASSERT_TRUE(id != nullptr && id->as_int() != nullptr);
  EXPECT_EQ(*id->as_int(), 7);
  // A floating-point number, as the app checks it.
  ASSERT_TRUE(height != nullptr && height->as_double() != nullptr);
  EXPECT_EQ(*height->as_double(), 28.0);

  struct Case {
    const char* name;
    runtime::Reply answer;
    std::optional<std::int64_t> dropped;
  } cases[] = {
      {"dropped on window 9", runtime::Reply::success(runtime::Value(9)), 9},
      {"dropped elsewhere", runtime::Reply::success(), std::nullopt},
      {"no drag could start", runtime::Reply::error("drag_failed", "no press"), std::nullopt},
      {"an answer that is no id", runtime::Reply::success(runtime::Value("9")), std::nullopt},
      {"an app without the channel", runtime::Reply::not_implemented(), std::nullopt},
  };
  for (const Case& c : cases) {
    answer = c.answer;
    calls.clear();
    EXPECT_EQ(run(drag.start("Office PC")), c.dropped) << c.name;
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].method, "start");
    const runtime::Value* label = calls[0].arguments.find("label");
    ASSERT_TRUE(label != nullptr && label->as_string() != nullptr);
    EXPECT_EQ(*label->as_string(), "Office PC");
  }

  answer = runtime::Reply::error("not_registered", "gone");
  calls.clear();
  run(drag.unregisterWindow());
  drag.unregisterNow();
  settle();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "unregister");
  EXPECT_EQ(calls[1].method, "unregister");
}

TEST(VelmoraTabTransferRequest, IsTheJsonTheReceivingWindowAccepts) {
  const std::string session = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  const std::string text = velmoraTabTransferRequest("123456789", session, 4);
  const auto read = velmora::testing::run_python(
      "import json, sys\nd = json.loads(sys.stdin.read())\nprint(list(d), d['id'], d['session_id'], d['tab_window_id'],"
      " type(d['tab_window_id']).__name__)\n",
      {}, text);
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, "['id', 'session_id', 'tab_window_id'] 123456789 " + session + " 4 int\n");
  EXPECT_TRUE(tabTransferAllowed(text, 9, {"555"}, 4));
  EXPECT_FALSE(tabTransferAllowed(text, 9, {"123456789"}, 4)) << "a peer the window shows already";
  EXPECT_FALSE(tabTransferAllowed(text, 4, {}, 4)) << "the window itself";
}

}  // namespace
}  // namespace velmora::ui::models
