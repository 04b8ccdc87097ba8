// PlatformFFI against the stand-in core: the start-up order the core sees, the global event stream and the
// registry of event handlers.

#include "velmora/ui/models/platform_ffi.hpp"

#include <gtest/gtest.h>

#include "velmora/ui/bridge/testing/core_fixture.hpp"

namespace velmora::ui::models {
namespace {

using bridge::testing::Backdoor;
using nlohmann::json;

class FakePlatform final : public PlatformInfo {
 public:
  velmora::Result<std::string, std::string> documents_dir() override {
    if (dir.empty()) return velmora::err(std::string("no documents"));
    return dir;
  }
  std::string computer_name() override { return "test-mac"; }
  std::optional<std::string> system_guid() override { return guid; }
  std::string locale_name() override { return "en_US"; }
  std::string dir = "/tmp/docs";
  std::optional<std::string> guid = std::string("GUID-1");
};

class HidingSymbols final : public bridge::SymbolLookup {
 public:
  void* find(const char* symbol) override { return hidden == symbol ? nullptr : bridge::ProcessSymbols().find(symbol); }
  std::string hidden;
};

class PlatformFfiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge::testing::load_stand_in_core();
    backdoor = std::make_unique<Backdoor>();
    backdoor->parlane_test_reset();
  }
  void TearDown() override { backdoor->parlane_test_flush(5000); }

  std::unique_ptr<PlatformFFI> make(std::optional<int> window_id = std::nullopt, bool cm = false) {
    PlatformFfiEnvironment env{scheduler, {}, {}, {}, {}, {}};
    env.symbols = symbols;
    env.platform = platform;
    env.window_id = [window_id] { return window_id; };
    env.is_connection_manager = [cm] { return cm; };
    env.log = [this](const std::string& line) { logs.push_back(line); };
    return std::make_unique<PlatformFFI>(std::move(env));
  }

  void settle() { bridge::testing::settle_core(*backdoor, scheduler); }
  template <class T>
  void await(runtime::Task<T>& task) {
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, task)) << "the reply did not come";
  }
  bool logged(const std::string& prefix) {
    return std::any_of(logs.begin(), logs.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; });
  }

  // A session added to the core stores its peer under HOME: the test's own.
  velmora::testing::TempHome home;
  runtime::ManualScheduler scheduler;
  std::unique_ptr<Backdoor> backdoor;
  std::shared_ptr<HidingSymbols> symbols = std::make_shared<HidingSymbols>();
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::vector<std::string> logs;
};

TEST_F(PlatformFfiTest, StartUpCallsReachTheCoreInTheirOrderForEachWindowKind) {
  struct Case {
    const char* app_type;
    std::optional<int> window_id;
    bool cm;
    const char* stream;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> tail = {"main_device_id", "main_device_name", "main_set_home_dir", "main_init"};
  auto with_tail = [&](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Case cases[] = {
      {"main", std::nullopt, false, "main",
       with_tail({"store_ui_post_cobject", "main_start_ipc_url_server", "start_global_event_stream"})},
      {"cm", std::nullopt, true, "cm", with_tail({"store_ui_post_cobject", "start_global_event_stream", "cm_init"})},
      {"remote", 3, false, "remote,3", with_tail({"store_ui_post_cobject", "start_global_event_stream"})},
      {"file transfer", 4, false, "file transfer", with_tail({"store_ui_post_cobject", "start_global_event_stream"})},
  };
  for (const auto& c : cases) {
    backdoor->parlane_test_reset();
    auto ffi = make(c.window_id, c.cm);
    auto init = ffi->init(c.app_type);
    await(init);
    settle();
    EXPECT_EQ(backdoor->call_names(), c.calls) << c.app_type;
    EXPECT_EQ(backdoor->calls_of("start_global_event_stream")[0]["args"]["appType"], c.stream);
    EXPECT_EQ(backdoor->calls_of("main_device_id")[0]["args"]["id"], "GUID-1");
    EXPECT_EQ(backdoor->calls_of("main_set_home_dir")[0]["args"]["home"], "");
    EXPECT_EQ(backdoor->calls_of("main_init")[0]["args"], (json{{"appDir", "/tmp/docs"}, {"customClientConfig", ""}}));
    EXPECT_NE(ffi->ffiBind(), nullptr);
    EXPECT_FALSE(logged("initialize failed: ")) << c.app_type;
  }
}

TEST_F(PlatformFfiTest, MissingPiecesOfThePlatformAreLoggedAndPassedOnEmpty) {
  platform->dir.clear();
  platform->guid.reset();
  auto ffi = make();
  auto init = ffi->init("main");
  await(init);
  EXPECT_TRUE(logged("Failed to get documents directory: "));
  EXPECT_EQ(backdoor->calls_of("main_device_id")[0]["args"]["id"], "");
  EXPECT_EQ(backdoor->calls_of("main_init")[0]["args"]["appDir"], "");
}

TEST_F(PlatformFfiTest, WithoutTheFrameFunctionNothingIsBound) {
  symbols->hidden = "session_get_rgba";
  auto ffi = make();
  auto init = ffi->init("main");
  await(init);
  settle();
  EXPECT_TRUE(logged("initialize failed: "));
  EXPECT_EQ(ffi->ffiBind(), nullptr);
  EXPECT_TRUE(backdoor->call_names().empty());
  EXPECT_FALSE(ffi->getRgba(bridge::SessionId::random(), 0, 16));
}

TEST_F(PlatformFfiTest, FramesAreReadInPlaceAndFrameAndTextureCallsPassTheirArgumentsOn) {
  auto ffi = make();
  auto init = ffi->init("main");
  await(init);
  bridge::ParlaneImpl* bind = ffi->ffiBind();
  ASSERT_NE(bind, nullptr);
  const bridge::SessionId session = bridge::SessionId::random();
  ASSERT_TRUE(bind->sessionAddSync(session, "peer", false, false, false, false, false, "", false, "", false,
                                   std::nullopt));
  auto stream = bind->sessionStart(session, "peer");
  stream.listen([](bridge::EventToUI) {});
  settle();
  std::vector<uint8_t> frame(4 * 2 * 2);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(3 * i + 1);
  ASSERT_TRUE(backdoor->parlane_test_push_frame(session.text().c_str(), 0, 2, 2, frame.data()));
  settle();

  ASSERT_EQ(ffi->getRgbaSize(session, 0), frame.size());
  const auto view = ffi->getRgba(session, 0, frame.size());
  ASSERT_TRUE(view);
  EXPECT_EQ(std::vector<uint8_t>(view->begin(), view->end()), frame);
  EXPECT_EQ(ffi->getRgba(session, 0, frame.size())->data(), view->data()) << "the core's memory, not a copy";
  EXPECT_FALSE(ffi->getRgba(session, 1, frame.size())) << "a display without a frame";
  ffi->nextRgba(session, 0);
  EXPECT_EQ(ffi->getRgbaSize(session, 0), 0u);
  EXPECT_FALSE(ffi->getRgba(session, 0, frame.size()));
  EXPECT_EQ(backdoor->parlane_test_frames_released(session.text().c_str(), 0), 1);

  // A negative display names none: nothing is read, released or registered, and the core is not asked.
  backdoor->parlane_test_clear_call_log();
  EXPECT_EQ(ffi->getRgbaSize(session, -1), 0u);
  EXPECT_FALSE(ffi->getRgba(session, -1, frame.size()));
  ffi->nextRgba(session, -1);
  ffi->registerPixelbufferTexture(session, -1, 0x1234);
  ffi->registerGpuTexture(session, -1, 0);
  EXPECT_TRUE(backdoor->call_log().empty()) << backdoor->call_log().dump();

  ffi->registerPixelbufferTexture(session, 1, 0x1234);
  ffi->registerGpuTexture(session, 2, 0);
  EXPECT_EQ(ffi->translate("Remote ID", "de_DE"), "Remote ID");
  const json expected = json::array({
      {{"fn", "session_register_pixelbuffer_texture"},
       {"args", {{"sessionId", session.text()}, {"display", 1}, {"ptr", 0x1234}}}},
      {{"fn", "session_register_gpu_texture"},
       {"args", {{"sessionId", session.text()}, {"display", 2}, {"ptr", 0}}}},
      {{"fn", "translate"}, {"args", {{"name", "Remote ID"}, {"locale", "de_DE"}}}},
  });
  json calls = json::array();
  for (auto entry : backdoor->call_log()) {
    entry.erase("seq");
    entry.erase("t_us");
    calls.push_back(entry);
  }
  EXPECT_EQ(calls, expected);
}

runtime::Task<HandlerResult> record(std::vector<std::string>& trace, std::string what) {
  trace.push_back(std::move(what));
  co_return HandlerResult();
}

TEST_F(PlatformFfiTest, HandlersRunInRegistrationOrderAndTheFallbackTakesTheRest) {
  auto ffi = make();
  auto init = ffi->init("main");
  await(init);
  std::vector<std::string> trace;
  auto handler = [&](std::string label) {
    return [&trace, label](const runtime::Value::Map&) { return record(trace, label); };
  };
  EXPECT_TRUE(ffi->registerEventHandler("load_group_peers", "group peer", handler("first")));
  EXPECT_TRUE(ffi->registerEventHandler("load_group_peers", "AllPeersLoader", handler("second")));
  EXPECT_FALSE(ffi->registerEventHandler("load_group_peers", "group peer", handler("ignored")));
  EXPECT_TRUE(ffi->registerEventHandler("load_group_peers", "group peer", handler("replaced"), true));
  EXPECT_TRUE(ffi->registerEventHandler("theme", "theme", handler("theme")));
  ffi->unregisterEventHandler("theme", "theme");
  auto fallback = ffi->setEventCallback(handler("fallback"));
  EXPECT_TRUE(fallback.is_ready());

  // The UI's own use of the registry as an event bus.
  auto own = ffi->tryHandle(runtime::Value::Map{{"name", runtime::Value("load_group_peers")}});
  await(own);
  EXPECT_TRUE(own.result() && *own.result());
  EXPECT_EQ(trace, (std::vector<std::string>{"replaced", "second"}));

  // Core events: a registered name, an emptied entry, an unknown name, no name, and text that is no JSON object.
  trace.clear();
  for (const char* event : {R"({"name":"load_group_peers"})", R"({"name":"theme","dark":"dark"})",
                            R"({"name":"nobody"})", R"({"id":1})", "not json", "[1,2]"}) {
    ASSERT_TRUE(backdoor->parlane_test_push_global_event("main", event));
  }
  for (int i = 0; i < 5; ++i) settle();
  EXPECT_EQ(trace, (std::vector<std::string>{"replaced", "second", "fallback", "fallback", "fallback"}));
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const auto& l) { return l.rfind("json.decode fail(): ", 0) == 0; }),
            2);
  EXPECT_EQ(ffi->registry(),
            (std::vector<std::pair<std::string, std::vector<std::string>>>{
                {"load_group_peers", {"group peer", "AllPeersLoader"}}, {"theme", {}}}));
}

TEST_F(PlatformFfiTest, AFailingHandlerIsLoggedAndTheOthersOfTheEventStillRun) {
  auto ffi = make();
  auto init = ffi->init("main");
  await(init);
  std::vector<std::string> trace;
  ffi->registerEventHandler("x", "a", [](const runtime::Value::Map&) -> runtime::Task<HandlerResult> {
    co_return velmora::err(std::string("handler broke"));
  });
  ffi->registerEventHandler("x", "b", [&](const runtime::Value::Map&) { return record(trace, "b"); });
  ASSERT_TRUE(backdoor->parlane_test_push_global_event("main", R"({"name":"x"})"));
  ffi->registerEventHandler("x", "c", [](const runtime::Value::Map&) -> runtime::Task<HandlerResult> {
    co_return velmora::err(std::string("also broke"));
  });
  for (int i = 0; i < 3; ++i) settle();
  EXPECT_EQ(trace, (std::vector<std::string>{"b"}));
  EXPECT_TRUE(std::find(logs.begin(), logs.end(), "json.decode fail(): handler broke; also broke") != logs.end());
}

}  // namespace
}  // namespace velmora::ui::models
