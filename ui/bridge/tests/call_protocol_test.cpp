// The three call modes against the stand-in core, with replies scripted through its backdoor.

#include <gtest/gtest.h>

#include <set>

#include "velmora/ui/bridge/testing/core_fixture.hpp"

namespace velmora::ui::bridge::testing {
namespace {

using nlohmann::json;

class CallProtocolTest : public CoreFixture {
 protected:
  void expect_sync_returns_freed() {
    const json counters = backdoor->counters();
    EXPECT_EQ(counters["live_sync_returns"], 0) << counters.dump();
    EXPECT_EQ(counters["bad_sync_frees"], 0) << counters.dump();
  }
};

TEST_F(CallProtocolTest, SyncResultsAreFreedExactlyOnceOnEveryPath) {
  struct Case {
    const char* what;
    json script;  // null: the handler answers
    const char* code;  // expected failure code, or nullptr for success
    const char* message;
  };
  const Case cases[] = {
      {"success", nullptr, nullptr, nullptr},
      {"the core reports failure", {{"error", {{"message", "disk full"}}}}, kExecuteSync, "disk full"},
      {"payload of the wrong kind", {{"result", 5}}, kExecuteSyncAbort, nullptr},
      {"result that is no array", {{"raw", "oops"}}, kExecuteSyncAbort, nullptr},
      {"array of the wrong length", {{"raw", {"a", true, 1}}}, kExecuteSyncAbort, nullptr},
  };
  for (const auto& c : cases) {
    backdoor->parlane_test_clear_scripts();
    if (!c.script.is_null()) backdoor->script("main_get_option_sync", c.script);
    auto result = impl->mainGetOptionSync("k");
    if (c.code == nullptr) {
      EXPECT_TRUE(result) << c.what;
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().code, c.code) << c.what;
      if (c.message != nullptr) {
        EXPECT_EQ(result.error().message, c.message) << c.what;
      }
    }
    expect_sync_returns_freed();
  }
}

TEST_F(CallProtocolTest, AsyncRepliesAreReadByTheirAction) {
  auto stored = impl->mainSetOption("access-mode", "view");
  ASSERT_TRUE(await(stored));
  auto read = impl->mainGetOption("access-mode");
  auto value = await(read);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "view");

  backdoor->script("main_get_option",
                   {{"error", {{"code", "E_CORE"}, {"message", "no config"}, {"details", {1, "x"}}}}, {"times", 1}});
  auto failed = impl->mainGetOption("k");
  auto failure = await(failed);
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().code, "E_CORE");
  EXPECT_EQ(failure.error().message, "no config");
  EXPECT_EQ(failure.error().details, WireValue(WireValue::List{int64_t{1}, "x"}));

  backdoor->script("main_get_option", {{"raw", {3}}, {"times", 1}});
  auto odd = impl->mainGetOption("k");
  auto unsupported = await(odd);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message, "Unsupported message, action=3 raw=[3]");

  backdoor->script("main_get_option", {{"raw", {2}}, {"times", 1}});
  auto ended = impl->mainGetOption("k");
  auto end = await(ended);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().code, kEndOfStream);

  backdoor->script("main_get_option", {{"result", true}, {"times", 1}});
  auto wrong = impl->mainGetOption("k");
  auto wrong_kind = await(wrong);
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(wrong_kind.error().code, kDecodeFailed);
  EXPECT_EQ(window->open_port_count(), 0u);
}

TEST_F(CallProtocolTest, AReplyThatNeverComesLeavesThePendingResultUntilItIsDropped) {
  backdoor->script("main_get_error", {{"never", true}});
  {
    auto pending = impl->mainGetError();
    for (int i = 0; i < 5; ++i) settle();
    EXPECT_FALSE(pending.is_ready());
    EXPECT_EQ(window->open_port_count(), 1u);
  }
  EXPECT_EQ(window->open_port_count(), 0u);
}

TEST_F(CallProtocolTest, CursorShapePayloads) {
  const SessionId session = SessionId::random();
  std::vector<int> colors(16, 7);
  struct Case {
    json payload;
    const char* failure;  // nullptr: decodes
    bool present;
  };
  const Case cases[] = {
      {nullptr, nullptr, false},
      {{1, 2, 2, 2, {{"$bytes", colors}}}, nullptr, true},
      {{1, 2, 2, 2}, "unexpected arr length: expect 5 but see 4", false},
      {{1, 2, 2, 2, {{"$bytes", colors}}, 9}, "unexpected arr length: expect 5 but see 6", false},
  };
  for (const auto& c : cases) {
    backdoor->parlane_test_clear_scripts();
    backdoor->script("session_get_cursor_shape", {{"result", c.payload}});
    auto pending = impl->sessionGetCursorShape(session, "1");
    auto shape = await(pending);
    if (c.failure != nullptr) {
      ASSERT_FALSE(shape) << c.payload.dump();
      EXPECT_EQ(shape.error().message, c.failure);
      continue;
    }
    ASSERT_TRUE(shape) << shape.error().message;
    ASSERT_EQ(shape->has_value(), c.present);
    if (c.present) {
      EXPECT_EQ((*shape)->hotx, 1);
      EXPECT_EQ((*shape)->width, 2);
      EXPECT_EQ((*shape)->colors, std::vector<uint8_t>(16, 7));
    }
  }
}

TEST_F(CallProtocolTest, BorrowedBuffersAreReleasedWhenTheUiDropsThem) {
  backdoor->script("session_get_cursor_shape", {{"result", {0, 0, 1, 1, {{"$external", {1, 2, 3, 4}}}}}});
  {
    auto pending = impl->sessionGetCursorShape(SessionId::random(), "1");
    auto shape = await(pending);
    ASSERT_TRUE(shape && shape->has_value());
    EXPECT_EQ((*shape)->colors, (std::vector<uint8_t>{1, 2, 3, 4}));
  }
  settle();
  EXPECT_EQ(backdoor->counters()["external_releases"], 1);
}

// Hides chosen symbols, as a process whose core lacks those functions.
class HidingLookup final : public SymbolLookup {
 public:
  void* find(const char* symbol) override {
    ++lookups[symbol];
    return hidden.count(symbol) ? nullptr : ProcessSymbols().find(symbol);
  }
  std::set<std::string> hidden;
  std::map<std::string, int> lookups;
};

TEST_F(CallProtocolTest, AMissingFunctionFailsAtItsCallAndIsLookedUpAgainLater) {
  auto lookup = std::make_shared<HidingLookup>();
  WindowBinding other_window(scheduler);
  auto created = ParlaneImpl::create(other_window, lookup);
  ASSERT_TRUE(created);
  auto& bridge = *created.value();
  lookup->hidden = {"wire_main_get_error", "wire_main_get_env", "wire_start_global_event_stream"};

  auto async_call = bridge.mainGetError();
  ASSERT_TRUE(async_call.is_ready());
  auto async_result = std::move(async_call.result());
  ASSERT_FALSE(async_result);
  EXPECT_EQ(async_result.error().code, kSymbolNotFound);

  auto sync_result = bridge.mainGetEnv("HOME");
  ASSERT_FALSE(sync_result);
  EXPECT_EQ(sync_result.error().code, kExecuteSyncAbort);

  auto stream = bridge.startGlobalEventStream("main");
  std::optional<CoreCallError> stream_error;
  bool done = false;
  stream.listen([](std::string) {}, [&](const CoreCallError& e) { stream_error = e; }, [&] { done = true; });
  settle();
  ASSERT_TRUE(stream_error);
  EXPECT_EQ(stream_error->code, kSymbolNotFound);
  EXPECT_TRUE(done);

  lookup->hidden.clear();
  auto again = bridge.mainGetError();
  EXPECT_TRUE(await(again));
  EXPECT_TRUE(bridge.mainGetEnv("HOME"));
  EXPECT_EQ(lookup->lookups["wire_main_get_error"], 2);
  // Bound once, the symbol is not looked up again.
  auto third = bridge.mainGetError();
  EXPECT_TRUE(await(third));
  EXPECT_EQ(lookup->lookups["wire_main_get_error"], 2);
  EXPECT_EQ(backdoor->counters()["live_arg_buffers"], 0);
}

// A script that the function could not follow is refused when it is given, not discovered as a missing reply.
TEST_F(CallProtocolTest, TheBackdoorRefusesScriptsAFunctionCannotFollow) {
  struct Case {
    const char* fn;
    const char* script;
    bool accepted;
  };
  const Case cases[] = {
      {"main_get_option_sync", R"({"never": true})", false},
      {"main_get_option_sync", R"({"items": ["a"]})", false},
      {"main_get_option", R"({"items": ["a"]})", false},
      {"main_get_optoin", R"({"result": "typo"})", false},
      {"main_get_option", R"({"never": true, "times": 1})", true},
      {"start_global_event_stream", R"({"items": ["{}"], "end": false})", true},
      {"main_get_option_sync", R"({"result": "x"})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backdoor->parlane_test_script(c.fn, c.script), c.accepted) << c.fn << " " << c.script;
  }
  backdoor->parlane_test_clear_scripts();
}

TEST_F(CallProtocolTest, ASecondBindingInOneWindowIsRefused) {
  auto second = ParlaneImpl::create(*window, std::make_shared<ProcessSymbols>());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, kAlreadyBound);
}

TEST_F(CallProtocolTest, EveryTableFunctionHasItsDescriptionAndAnswers) {
  const auto& metas = all_core_task_metas();
  ASSERT_EQ(metas.size(), static_cast<std::size_t>(PARLANE_WIRE_FUNCTION_COUNT));
  std::set<std::string> names;
  for (const auto* meta : metas) {
    EXPECT_TRUE(names.insert(meta->debugName).second) << meta->debugName;
    EXPECT_NE(ProcessSymbols().find(("wire_" + meta->debugName).c_str()), nullptr) << meta->debugName;
  }
  // Every asynchronous function has a stand-in answer now (the last, RDP, is a clear refusal); a synchronous
  // function without one fails with a message naming it.
  auto rdp = impl->sessionNewRdp(SessionId::random());
  auto answer = await(rdp);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().code, "NOT_PROVIDED") << answer.error().message;
  auto sync = impl->mainIsProcessTrusted(false);
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().code, kExecuteSync);
  EXPECT_NE(sync.error().message.find("wire_main_is_process_trusted"), std::string::npos);
}

}  // namespace
}  // namespace velmora::ui::bridge::testing
