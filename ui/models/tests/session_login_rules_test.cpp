// The session model's timed and event-driven calls of the login family against the stand-in core: the empty OS
// password sent once 1.5 s after the waiting-for-image dialog opened (never when the first image came in time), and
// the "switch_back" event that switches sides and then closes the connection of the event's peer.

#include <gtest/gtest.h>

#include "session_test_support.hpp"

namespace velmora::ui::models {
namespace {

using testing::peer_info_event;

const Json kOneTinyDisplay = Json::array({Json{{"x", 0}, {"y", 0}, {"width", 4}, {"height", 4}, {"cursor_embedded", 0}}});

class SessionLoginRules : public testing::SessionFixture {
 protected:
  void waiting_for_image() {
    push({{"name", "msgbox"}, {"type", "success"}, {"title", "Successful"}, {"text", "Connected, waiting for image..."},
          {"link", ""}});
  }
};

TEST_F(SessionLoginRules, TheEmptyOsPasswordIsSentOnceWhenNoImageCameWithinTheWait) {
  struct Case {
    const char* what;
    int image_after_ms;  // -1: none
    std::size_t sent;
  } cases[] = {{"no image", -1, 1}, {"image after 1 s", 1000, 0}, {"image after 2 s", 2000, 1}};
  for (const Case& c : cases) {
    start("123456789");
    push(peer_info_event(kOneTinyDisplay));
    backdoor->parlane_test_clear_call_log();
    waiting_for_image();
    EXPECT_EQ(calls("session_on_waiting_for_image_dialog_show"), 1u) << c.what;
    std::vector<uint8_t> frame(4 * 4 * 4, 0x40);
    for (int t = 0; t < 4000; t += 500) {
      if (c.image_after_ms == t) {
        ASSERT_TRUE(backdoor->parlane_test_push_frame(sid().c_str(), 0, 4, 4, frame.data())) << c.what;
      }
      drive(500);
    }
    const auto sent = backdoor->calls_of("session_input_os_password");
    ASSERT_EQ(sent.size(), c.sent) << c.what;
    if (!sent.empty()) {
      EXPECT_EQ(sent[0]["args"]["value"], "") << c.what;
    }
    auto closing = ffi->close(true);
    settle();
    ffi.reset();
    settle();
  }
}

TEST_F(SessionLoginRules, SwitchBackSwitchesSidesAndClosesTheConnectionOfTheEventsPeer) {
  start("123456789");
  ASSERT_TRUE(backdoor->parlane_test_script("session_switch_sides", R"({"result": null})"));
  push({{"name", "switch_back"}, {"peer_id", "987654321"}});
  settle();
  EXPECT_EQ(calls("session_switch_sides"), 1u);
  EXPECT_EQ(closed_tabs, std::vector<std::string>{"987654321"}) << "the event's peer, not this tab's";
}

}  // namespace
}  // namespace velmora::ui::models
