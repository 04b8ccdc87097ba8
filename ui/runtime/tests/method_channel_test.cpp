/*
 * Tests method calls between the two ends of one messenger on a manual scheduler, where nothing is
 * delivered until run_pending is called. That lets each test look at the state before and after
 * delivery. Covered are queueing and matching of replies, absent handlers, second and late
 * replies, separation by end and name, and a messenger destroyed with a call still queued.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "velmora/ui/runtime/manual_scheduler.hpp"
#include "velmora/ui/runtime/method_channel.hpp"

namespace velmora::ui::runtime {
namespace {

// The order of the members matters: the messenger refers to the scheduler and the channels to the
// messenger, so each is built after, and destroyed before, what it refers to.
struct ChannelFixture : ::testing::Test {
  ManualScheduler scheduler;
  Messenger messenger{scheduler};
  MethodChannel ui{messenger, MessengerEnd::kUi, "test/host"};
  MethodChannel host{messenger, MessengerEnd::kHost, "test/host"};
};

TEST_F(ChannelFixture, DeliveryAndReplyAreQueuedAndRepliesMatchTheirCalls) {
  std::vector<std::string> log;
  host.set_method_call_handler([&](const MethodCall& call, ReplySink reply) {
    log.push_back("handle " + call.method);
    reply.success(Value::map({{"echo", call.arguments}}));
  });
  Task<Reply> first = ui.invoke_method("a", 1);
  Task<Reply> second = ui.invoke_method("b", "two");
  EXPECT_TRUE(log.empty());  // never inside the sender's call
  // One call is enough for both directions, because replies posted while it runs are taken in the
  // same pass: handle a, handle b, then the two replies.
  scheduler.run_pending();
  EXPECT_EQ(log, (std::vector<std::string>{"handle a", "handle b"}));
  ASSERT_TRUE(first.is_ready());
  ASSERT_TRUE(second.is_ready());
  EXPECT_EQ(first.result(), Reply::success(Value::map({{"echo", 1}})));
  EXPECT_EQ(second.result(), Reply::success(Value::map({{"echo", "two"}})));
}

TEST_F(ChannelFixture, NoHandlerOnTheOtherEndAnswersNotImplemented) {
  // A handler on the caller's own end does not receive its own calls.
  ui.set_method_call_handler([](const MethodCall&, ReplySink reply) { reply.success(true); });
  Task<Reply> answer = ui.invoke_method("velmoraStartupState");
  scheduler.run_pending();
  ASSERT_TRUE(answer.is_ready());
  EXPECT_TRUE(answer.result().is_not_implemented());

  host.set_method_call_handler([](const MethodCall&, ReplySink reply) { reply.success(); });
  EXPECT_TRUE(messenger.has_handler(MessengerEnd::kHost, "test/host"));
  host.set_method_call_handler(nullptr);
  EXPECT_FALSE(messenger.has_handler(MessengerEnd::kHost, "test/host"));
}

TEST_F(ChannelFixture, ASecondReplyIsDroppedAndLateRepliesFromOtherThreadsArriveOnTheUiThread) {
  std::thread worker;
  std::vector<ReplySink> kept;
  host.set_method_call_handler([&](const MethodCall&, ReplySink reply) {
    // The sink moves into the thread, so it outlives the handler call that received it.
    worker = std::thread([reply = std::move(reply)]() mutable {
      EXPECT_TRUE(reply.success(7));
      EXPECT_FALSE(reply.success(8));
      EXPECT_TRUE(reply.replied());
    });
  });
  int replies = 0;
  std::thread::id reply_thread;
  ui.invoke_method("slow", {}, [&](Reply reply) {
    ++replies;
    reply_thread = std::this_thread::get_id();
    EXPECT_EQ(reply, Reply::success(7));
  });
  scheduler.run_pending();
  // The join makes sure the reply has been posted; the second run_pending then delivers it on this
  // thread.
  worker.join();
  scheduler.run_pending();
  // One reply only: the 8 was refused by the sink and never reached the scheduler.
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(reply_thread, std::this_thread::get_id());
}

TEST_F(ChannelFixture, HostCallsTheUiEndAndChannelsOfOtherNamesStayApart) {
  MethodChannel other_ui(messenger, MessengerEnd::kUi, "test/other");
  std::vector<std::string> got;
  ui.set_method_call_handler([&](const MethodCall& call, ReplySink reply) {
    got.push_back("host:" + call.method);
    reply.success();
  });
  other_ui.set_method_call_handler([&](const MethodCall& call, ReplySink reply) {
    got.push_back("other:" + call.method);
    reply.success();
  });
  // With no reply callback, the handler's answer is accepted by its sink and then dropped without
  // being queued.
  host.invoke_method("onMouseDelta", Value::map({{"dx", 1}, {"dy", -1}}), nullptr);
  scheduler.run_pending();
  EXPECT_EQ(got, (std::vector<std::string>{"host:onMouseDelta"}));
}

TEST(Messenger, CallsQueuedBeforeTheMessengerWentAwayAreDropped) {
  ManualScheduler scheduler;
  bool handled = false;
  bool replied = false;
  {
    Messenger messenger(scheduler);
    messenger.set_handler(MessengerEnd::kHost, "c", [&](const MethodCall&, ReplySink reply) {
      handled = true;
      reply.success();
    });
    // The call is queued here, and the messenger is destroyed at the end of this block before the
    // scheduler has run it.
    messenger.send(MessengerEnd::kUi, "c", MethodCall{"m", {}}, [&](Reply) { replied = true; });
  }
  // The scheduler still runs the queued function, which finds the handler table gone and returns
  // before touching the messenger.
  scheduler.run_pending();
  EXPECT_FALSE(handled);
  EXPECT_FALSE(replied);
}

}  // namespace
}  // namespace velmora::ui::runtime
