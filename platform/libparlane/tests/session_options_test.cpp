// The session's named options, display requests and cursor images in the stand-in core, as the session model and
// the toolbar rely on them: unset options are absent (so the UI's defaults apply), commands sent as toggles reach
// the remote side and are not kept as flags, an unsigned display index that names no display is refused, and a
// cursor the remote side sent can be asked for again.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "velmora/ui/bridge/testing/core_fixture.hpp"

namespace velmora::ui::bridge::testing {
namespace {

using nlohmann::json;

class SessionOptions : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    ASSERT_TRUE(impl->sessionAddSync(sid, "123456789", false, false, false, false, false, "", false, "", false, {}));
    stream = impl->sessionStart(sid, "123456789");
    stream.listen([](EventToUI) {});
    settle();
  }
  void TearDown() override {
    stream.close();
    CoreFixture::TearDown();
  }
  json session_state() { return backdoor->take_json(backdoor->parlane_test_session_state(sid.text().c_str())); }
  std::optional<std::string> option(const std::string& key) {
    auto read = impl->sessionGetOption(sid, key);
    auto value = await(read);
    EXPECT_TRUE(value) << key;
    return value ? *value : std::optional<std::string>("<failed>");
  }
  template <class T>
  std::string outcome(runtime::Task<T> task) {
    auto done = await(task);
    settle();
    return done ? std::string("ok") : done.error().code;
  }
  std::optional<CursorShape> cursor(const std::string& id) {
    auto asked = impl->sessionGetCursorShape(sid, id);
    auto shape = await(asked);
    EXPECT_TRUE(shape) << id;
    return shape ? *shape : std::nullopt;
  }

  const SessionId sid{"3b241101-e2bb-4255-8caf-4136c566a962"};
  CoreStream<EventToUI> stream;
};

TEST_F(SessionOptions, UnsetSessionOptionsAreAbsentAndWrittenOnesReadBack) {
  // Every key the UI reads with a default of its own when the core has none.
  for (const char* key : {"os-password", "auto-login", "codec-preference", "custom-fps", "privacy-mode-impl-key",
                          "touch-mode", "remote-menubar-edge", "remote-menubar-frac", "remote-menubar-drag-x"}) {
    EXPECT_EQ(option(key), std::nullopt) << key;
  }
  ASSERT_EQ(outcome(impl->sessionPeerOption(sid, "remote-menubar-edge", "left")), "ok");
  EXPECT_EQ(option("remote-menubar-edge"), std::optional<std::string>("left"));
  ASSERT_EQ(outcome(impl->sessionPeerOption(sid, "remote-menubar-edge", "")), "ok");
  EXPECT_EQ(option("remote-menubar-edge"), std::nullopt) << "a value written empty is unset again";
  auto peer = impl->sessionGetPeerOption(sid, "remote_dir");
  auto dir = await(peer);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, "") << "peer options read as text, empty when unset";
}

TEST_F(SessionOptions, CommandsSentAsTogglesReachTheRemoteSideAndAreNeverKept) {
  for (const char* command : {"block-input", "unblock-input", "velmora-request-controller-microphone"}) {
    ASSERT_EQ(outcome(impl->sessionToggleOption(sid, command)), "ok") << command;
    EXPECT_FALSE(impl->sessionGetToggleOptionSync(sid, command).value_or(true)) << command;
    EXPECT_EQ(impl->mainGetPeerOptionSync("123456789", command).value_or("?"), "") << command;
  }
  const json input = session_state()["input"];
  EXPECT_EQ(input, json::array({{{"kind", "toggle_command"}, {"name", "block-input"}},
                                {{"kind", "toggle_command"}, {"name", "unblock-input"}},
                                {{"kind", "toggle_command"}, {"name", "velmora-request-controller-microphone"}}}))
      << input.dump();
  // A flag flips and flips back, and the read after the awaited toggle sees the new state.
  for (bool expected : {true, false}) {
    ASSERT_EQ(outcome(impl->sessionToggleOption(sid, "show-remote-cursor")), "ok");
    EXPECT_EQ(impl->sessionGetToggleOptionSync(sid, "show-remote-cursor").value_or(!expected), expected);
  }
  EXPECT_EQ(outcome(impl->sessionToggleOption(sid, "")), "INVALID_ARGUMENT");
}

TEST_F(SessionOptions, AnUnsignedDisplayIndexThatNamesNoDisplayIsRefused) {
  constexpr uintptr_t kAllOnes = std::numeric_limits<uintptr_t>::max();  // a current display of -1, made unsigned
  constexpr uintptr_t kBeyond = uintptr_t{1} << 31;
  struct Case {
    const char* what;
    uintptr_t display;
    const char* expected;
  } cases[] = {{"first display", 0, "ok"}, {"second display", 1, "ok"}, {"all-ones", kAllOnes, "INVALID_DISPLAY"},
               {"beyond a signed index", kBeyond, "INVALID_DISPLAY"}};
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(impl->sessionRefresh(sid, c.display)), c.expected) << "refresh, " << c.what;
    EXPECT_EQ(outcome(impl->sessionRequestNewDisplayInitMsgs(sid, c.display)), c.expected) << "init, " << c.what;
    EXPECT_EQ(outcome(impl->sessionSetSize(sid, c.display, 800, 600)), c.expected) << "size, " << c.what;
  }
  const json state = session_state();
  EXPECT_EQ(state["display_sizes"], (json{{"0", {800, 600}}, {"1", {800, 600}}})) << state.dump();
  for (const json& entry : state["input"]) {
    EXPECT_GE(entry["display"].get<int64_t>(), 0) << entry.dump();
    EXPECT_LE(entry["display"].get<int64_t>(), 1) << entry.dump();
  }
}

TEST_F(SessionOptions, ACursorTheRemoteSideSentIsAnsweredAgainByItsId) {
  std::vector<uint8_t> red(2 * 3 * 4, 0);
  for (std::size_t i = 0; i < red.size(); i += 4) red[i] = 255, red[i + 3] = 255;
  ASSERT_TRUE(backdoor->parlane_test_push_cursor(sid.text().c_str(), "17", 1, 2, 2, 3, red.data()));
  settle();
  auto shape = cursor("17");
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->hotx, 1);
  EXPECT_EQ(shape->hoty, 2);
  EXPECT_EQ(shape->width, 2);
  EXPECT_EQ(shape->height, 3);
  EXPECT_EQ(shape->colors, red);
  EXPECT_FALSE(cursor("18")) << "a cursor never sent is absent";

  // The same id sent again replaces the kept image.
  std::vector<uint8_t> blue(4, 0);
  blue[2] = blue[3] = 255;
  ASSERT_TRUE(backdoor->parlane_test_push_cursor(sid.text().c_str(), "17", 0, 0, 1, 1, blue.data()));
  settle();
  shape = cursor("17");
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->colors, blue);

  // The core keeps a bounded number: the oldest go first.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(backdoor->parlane_test_push_cursor(sid.text().c_str(), ("many-" + std::to_string(i)).c_str(), 0, 0,
                                                   1, 1, blue.data()));
  }
  settle();
  EXPECT_FALSE(cursor("17"));
  EXPECT_FALSE(cursor("many-0"));
  EXPECT_TRUE(cursor("many-299"));
}

}  // namespace
}  // namespace velmora::ui::bridge::testing
