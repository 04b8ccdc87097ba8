// The session's pending display request: a reply that matches ends it (its outcome is the menu's error text), a
// reply for another request is ignored, 22 s without one is a timeout, a request that cannot be sent fails; what
// was not answered is withdrawn on the wire (the messages read by Python's json, in their key order), what was
// answered never is. The session model cancels it on a connection error, the end of the stream and close.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session_test_support.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/ui/models/display_operation.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::models {
namespace {

using std::chrono::milliseconds;

struct Wire {
  std::vector<std::string> sent;  // every request and withdrawal, as JSON text
  bool fail = false;
  std::vector<Json> successes;    // replies given to on-success
  std::optional<std::string> success_outcome;
  bool success_fails = false;
};

runtime::Task<velmora::Result<void, std::string>> send_to(Wire* wire, Json request) {
  wire->sent.push_back(request.dump());
  if (wire->fail) co_return velmora::err(std::string("the core did not take the command"));
  co_return velmora::Result<void, std::string>{};
}

runtime::Task<velmora::Result<std::optional<std::string>, std::string>> succeed_with(Wire* wire, Json reply) {
  wire->successes.push_back(std::move(reply));
  if (wire->success_fails) co_return velmora::err(std::string("the display list is gone"));
  co_return wire->success_outcome;
}

runtime::Task<void> run_marking(VelmoraDisplayOperation& op, Wire& wire, Json request, bool& ended) {
  co_await op.run([&wire](Json reply) { return succeed_with(&wire, std::move(reply)); }, std::move(request),
                  [&wire](Json r) { return send_to(&wire, std::move(r)); });
  ended = true;
}

Json create_request(const std::string& id) {
  return Json{{"action", "create"}, {"request_id", id}, {"width", 2048}, {"height", 1152}};
}

// Python's reading of the wire messages, keys in the order they were written.
std::string python_reads(const std::vector<std::string>& sent) {
  std::string lines;
  for (const std::string& s : sent) lines += s + "\n";
  auto python = velmora::testing::run_python(
      "import json, sys\nfrom collections import OrderedDict\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    print(list(json.loads(line, object_pairs_hook=OrderedDict).items()))\n",
      {}, lines);
  EXPECT_EQ(python.exit_code, 0) << python.err;
  return python.out;
}

const std::string kId = "9b2c4f0e-8a7d-4c31-b5e6-2f1d0c9a8b7e";

TEST(VelmoraDisplayOperation, EachEndOfARequestLeavesItsErrorTextAndWithdrawsOnlyWhatWasNotAnswered) {
  struct Case {
    const char* what;
    std::function<void(VelmoraDisplayOperation&, runtime::ManualScheduler&, Wire&)> act;
    bool send_fails;
    std::optional<std::string> success_outcome;
    bool success_fails;
    std::optional<std::string> error;
    bool withdrawn;
    std::size_t successes;
  };
  auto reply = [](Json r) {
    return [r](VelmoraDisplayOperation& op, runtime::ManualScheduler& s, Wire&) {
      op.receive(r);
      s.run_pending();
    };
  };
  const std::vector<Case> cases = {
      {"success", reply({{"request_id", kId}, {"success", true}, {"display", 1}}), false, std::nullopt, false,
       std::nullopt, false, 1},
      {"success whose step reports a problem", reply({{"request_id", kId}, {"success", true}}), false,
       "屏幕列表正在更新，请稍后重试。", false, "屏幕列表正在更新，请稍后重试。", false, 1},
      {"success whose step fails", reply({{"request_id", kId}, {"success", true}}), false, std::nullopt, true,
       kDisplayRequestFailed, false, 1},
      {"refusal with its error", reply({{"request_id", kId}, {"success", false}, {"error", "no driver"}}), false,
       std::nullopt, false, "no driver", false, 0},
      {"refusal without error", reply({{"request_id", kId}, {"success", false}}), false, std::nullopt, false,
       kDisplayRequestUnfinished, false, 0},
      {"\"success\" that is not true", reply({{"request_id", kId}, {"success", "true"}}), false, std::nullopt, false,
       kDisplayRequestUnfinished, false, 0},
      {"timeout after a reply to another request",
       [](VelmoraDisplayOperation& op, runtime::ManualScheduler& s, Wire&) {
         op.receive({{"request_id", "another"}, {"success", true}});
         op.receive({{"success", true}});
         s.advance(kDisplayReplyTimeout - milliseconds(1));
         ASSERT_TRUE(op.pending()) << "still waiting just before 22 s";
         s.advance(milliseconds(1));
       },
       false, std::nullopt, false, kDisplayReplyTimedOut, true, 0},
      {"sending fails", [](VelmoraDisplayOperation&, runtime::ManualScheduler& s, Wire&) { s.run_pending(); }, true,
       std::nullopt, false, kDisplayRequestFailed, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runtime::ManualScheduler scheduler;
    VelmoraDisplayOperation op(scheduler);
    Wire wire;
    wire.fail = c.send_fails;
    wire.success_outcome = c.success_outcome;
    wire.success_fails = c.success_fails;
    int notified = 0;
    auto subscription = op.listen([&] { ++notified; });
    bool ended = false;
    runtime::start_detached(run_marking(op, wire, create_request(kId), ended));
    scheduler.run_pending();
    if (!c.send_fails) {
      EXPECT_TRUE(op.pending());
      EXPECT_EQ(op.pendingRequestId(), kId);
    }
    c.act(op, scheduler, wire);
    scheduler.run_pending();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(op.pending());
    EXPECT_EQ(op.error(), c.error);
    EXPECT_EQ(wire.successes.size(), c.successes);
    EXPECT_EQ(notified, 2) << "once when it starts, once when it ends";
    ASSERT_EQ(wire.sent.size(), c.withdrawn ? 2u : 1u);
    const std::string expected =
        "[('action', 'create'), ('request_id', '" + kId + "'), ('width', 2048), ('height', 1152)]\n" +
        (c.withdrawn ? "[('action', 'cancel'), ('request_id', '" + kId + "')]\n" : std::string());
    EXPECT_EQ(python_reads(wire.sent), expected);
  }
}

TEST(VelmoraDisplayOperation, CancelEndsTheWaitQuietlyAndALaterReplyChangesNothing) {
  runtime::ManualScheduler scheduler;
  VelmoraDisplayOperation op(scheduler);
  Wire wire;
  op.cancel();  // safe while idle
  bool ended = false;
  runtime::start_detached(run_marking(op, wire, create_request(kId), ended));
  scheduler.run_pending();
  bool second_ended = false;
  Wire second;
  runtime::start_detached(run_marking(op, second, create_request("other"), second_ended));
  scheduler.run_pending();
  EXPECT_TRUE(second_ended) << "a second request while one is pending returns at once";
  EXPECT_TRUE(second.sent.empty());

  op.cancel();
  EXPECT_FALSE(op.pending());
  EXPECT_FALSE(op.error());
  scheduler.run_pending();
  EXPECT_TRUE(ended);
  op.receive({{"request_id", kId}, {"success", false}, {"error", "late"}});
  scheduler.advance(kDisplayReplyTimeout);
  EXPECT_FALSE(op.error()) << "the cancelled request leaves no error behind";
  EXPECT_TRUE(wire.successes.empty());
  ASSERT_EQ(wire.sent.size(), 2u) << "the unanswered request is withdrawn once";
  EXPECT_EQ(Json::parse(wire.sent[1]), (Json{{"action", "cancel"}, {"request_id", kId}}));

  // A new request after the cancel runs normally.
  bool third_ended = false;
  Wire third;
  runtime::start_detached(run_marking(op, third, create_request("next"), third_ended));
  scheduler.run_pending();
  op.receive({{"request_id", "next"}, {"success", true}});
  scheduler.run_pending();
  EXPECT_TRUE(third_ended);
  EXPECT_FALSE(op.error());
  EXPECT_EQ(third.successes.size(), 1u);
}

class DisplayOperationInSession : public testing::SessionFixture {
 protected:
  void begin() {
    start("123456789");
    runtime::start_detached(run_marking(ffi->ffiModel().displayOperation, wire, create_request(kId), ended));
    settle();
    ASSERT_TRUE(ffi->ffiModel().displayOperation.pending());
  }
  Wire wire;
  bool ended = false;
};

TEST_F(DisplayOperationInSession, TheDisplayEventCompletesTheMatchingRequest) {
  begin();
  const Json other{{"request_id", "another"}, {"success", true}};
  push({{"name", "velmora_display"}, {"value", other.dump()}});
  EXPECT_TRUE(ffi->ffiModel().displayOperation.pending());
  EXPECT_EQ(ffi->ffiModel().displayReply.get(), other) << "every reply is published";
  const Json mine{{"request_id", kId}, {"success", false}, {"error", "busy"}};
  push({{"name", "velmora_display"}, {"value", mine.dump()}});
  EXPECT_TRUE(ended);
  EXPECT_EQ(ffi->ffiModel().displayOperation.error(), "busy");
  ASSERT_EQ(wire.sent.size(), 1u) << "an answered request is not withdrawn";
}

TEST_F(DisplayOperationInSession, AConnectionErrorTheStreamsEndAndCloseCancelIt) {
  enum class End { kConnectionError, kErrorType, kStreamEnd, kClose };
  const std::vector<std::pair<const char*, End>> cases = {
      {"Connection Error", End::kConnectionError},
      {"a type containing error", End::kErrorType},
      {"the stream's end", End::kStreamEnd},
      {"close", End::kClose},
  };
  for (const auto& [what, end] : cases) {
    SCOPED_TRACE(what);
    wire = Wire{};
    ended = false;
    begin();
    switch (end) {
      case End::kConnectionError:
        push({{"name", "msgbox"}, {"type", "error"}, {"title", "Connection Error"}, {"text", "Reset by the peer"},
              {"link", ""}, {"hasRetry", ""}});
        break;
      case End::kErrorType:
        push({{"name", "msgbox"}, {"type", "custom-nook-nocancel-hasclose-error"}, {"title", "x"}, {"text", "y"},
              {"link", ""}, {"hasRetry", ""}});
        break;
      case End::kStreamEnd: {
        auto closing = impl->sessionClose(bridge::SessionId(sid()));
        (void)await(closing);
        settle();
        break;
      }
      case End::kClose: {
        auto closing = ffi->close(true);
        settle();
        break;
      }
    }
    EXPECT_FALSE(ffi->ffiModel().displayOperation.pending());
    EXPECT_TRUE(ended);
    ASSERT_EQ(wire.sent.size(), 2u);
    EXPECT_EQ(Json::parse(wire.sent[1]), (Json{{"action", "cancel"}, {"request_id", kId}}));
    if (ffi) ffi->dialogManager().dismissAll();
    ffi.reset();
    settle();
  }
}

}  // namespace
}  // namespace velmora::ui::models
