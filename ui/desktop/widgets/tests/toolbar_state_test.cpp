// The toolbar state against the stand-in core: the stored pin read back in every shape the option may hold, the pin
// stored as the switch leaves it, collapse and hide loaded once, and a switch after an idle collapse storing what the
// user sees (a blind toggle stored the opposite).

#include <gtest/gtest.h>

#include "session_test_support.hpp"
#include "velmora/ui/desktop/widgets/remote_toolbar/toolbar_state.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

class ToolbarStateTest : public models::testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    start("123456789");
  }
  std::unique_ptr<ToolbarState> make() {
    return std::make_unique<ToolbarState>(impl.get(), [this](const std::string& line) { messages.push_back(line); });
  }
  template <class T>
  T run(runtime::Task<T> task) {
    EXPECT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, task));
    if constexpr (!std::is_void_v<T>) return task.result();
  }
  bool stored(const std::string& option) {
    auto value = impl->sessionGetToggleOptionSync(ffi->sessionId(), option);
    EXPECT_TRUE(value);
    return value && *value;
  }
  std::vector<std::string> messages;
};

TEST_F(ToolbarStateTest, ThePinReadsAsStoredAndAFaultyOneUnpinsWithAMessage) {
  struct Case {
    const char* stored;
    bool pin;
    bool message;
  };
  const Case cases[] = {
      {R"({"pin":true})", true, false}, {R"({"pin":false})", false, false}, {"{}", false, false},
      {"null", false, false},           {"", false, false},                 {R"({"pin":null})", false, false},
      {"[]", false, true},              {R"({"pin":"yes"})", false, true}, {"7", false, true},
      {"{pin", false, true},
  };
  for (const Case& c : cases) {
    runtime::Task<void> storing = [](bridge::ParlaneImpl& core, std::string text) -> runtime::Task<void> {
      bridge::CoreFuture<void> set = core.setLocalUiOption("remoteMenubarState", text);
      (void)co_await std::move(set);
    }(*impl, c.stored);
    run(std::move(storing));
    messages.clear();
    auto state = make();
    EXPECT_EQ(state->pin.get(), c.pin) << c.stored;
    EXPECT_EQ(!messages.empty(), c.message) << c.stored;
    if (c.message && !messages.empty()) {
      EXPECT_EQ(messages[0].rfind("Failed to decode toolbar state ", 0), 0u) << messages[0];
    }
  }
  // The switch stores the compact form, both ways.
  auto state = make();
  for (const char* expected : {R"({"pin":true})", R"({"pin":false})"}) {
    run(state->switchPin());
    EXPECT_EQ(impl->getLocalUiOption("remoteMenubarState").value_or(""), expected);
  }
}

TEST_F(ToolbarStateTest, CollapseAndHideLoadOnceAndASwitchStoresWhatTheUserSees) {
  // The peer's stored hide is on.
  run([](bridge::ParlaneImpl& core, bridge::SessionId id) -> runtime::Task<void> {
    bridge::CoreFuture<void> toggling = core.sessionToggleOption(id, "hide-toolbar");
    (void)co_await std::move(toggling);
  }(*impl, ffi->sessionId()));
  auto state = make();
  backdoor->parlane_test_clear_call_log();
  runtime::Task<bridge::CoreResult<void>> first = state->init(ffi->sessionId());
  runtime::Task<bridge::CoreResult<void>> second = state->init(ffi->sessionId());  // while the first waits
  EXPECT_TRUE(run(std::move(first)));
  EXPECT_TRUE(run(std::move(second)));
  EXPECT_TRUE(run(state->init(ffi->sessionId())));
  EXPECT_EQ(backdoor->calls_of("session_get_toggle_option").size(), 2u) << "asked once for each option";
  EXPECT_TRUE(state->initialised.get());
  EXPECT_TRUE(state->hide.get());
  EXPECT_FALSE(state->collapse.get());

  // The idle collapse changes the local flag only; the user's next switch expands, and the store stays expanded.
  state->setCollapsedLocally(true);
  run(state->switchCollapse(ffi->sessionId()));
  EXPECT_FALSE(state->collapse.get());
  EXPECT_FALSE(stored("collapse_toolbar")) << "a blind toggle would have stored a collapse the user undid";
  run(state->switchCollapse(ffi->sessionId()));
  EXPECT_TRUE(state->collapse.get());
  EXPECT_TRUE(stored("collapse_toolbar"));
  // Hide follows the same rule.
  run(state->switchHide(ffi->sessionId()));
  EXPECT_FALSE(state->hide.get());
  EXPECT_FALSE(stored("hide-toolbar"));
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
