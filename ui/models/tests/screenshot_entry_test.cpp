// The session toolbar's "Take screenshot" entry against the stand-in core: where it is offered, the refusal for
// screens shown together (no core call), and the disabled "Taking screenshot ..." state that the core's answer or
// 30 s end.

#include <gtest/gtest.h>

#include "session_test_support.hpp"

namespace velmora::ui::models {
namespace {

using nlohmann::json;

class ScreenshotEntryTest : public testing::SessionFixture {};

TEST_F(ScreenshotEntryTest, OfferedInDesktopAndCameraSessionsWhoseCoreCanTakeThem) {
  struct Case {
    const char* name;
    StartOptions options;
    const char* supported;  // the core's answer to "is_screenshot_supported"
    bool offered;
  };
  const Case cases[] = {
      {"desktop", {}, "true", true},
      {"camera view", {.isViewCamera = true}, "true", true},
      {"desktop, core cannot", {}, "false", false},
      {"file transfer", {.isFileTransfer = true}, "true", false},
      {"terminal", {.isTerminal = true}, "true", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backdoor->parlane_test_clear_scripts();
    backdoor->script("session_get_common_sync", {{"result", c.supported}});
    char sid[40];
    std::snprintf(sid, sizeof(sid), "3b241101-e2bb-4255-8caf-4136c566a9%02d", n++);
    make_session(sid);
    ffi->start("123456789", c.options);
    settle();
    EXPECT_EQ(ffi->ffiModel().screenshotOffered(), c.offered);
  }
  const json asked = backdoor->calls_of("session_get_common_sync");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0]["args"]["key"], "is_screenshot_supported");
}

TEST_F(ScreenshotEntryTest, ScreensShownTogetherAreRefusedWithoutAskingTheCore) {
  start("123456789");
  FfiModel& model = ffi->ffiModel();
  model.pi.currentDisplay = -1;
  model.takeScreenshot();
  settle();
  EXPECT_EQ(calls("session_take_screenshot"), 0u);
  EXPECT_FALSE(model.takingScreenshot.get());
  ASSERT_NE(top(), nullptr);
  auto shown = tags();
  EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const std::string& tag) {
    return tag.find("screenshot-merged-screen-not-supported-tip") != std::string::npos;
  })) << shown.front();
}

TEST_F(ScreenshotEntryTest, TheEntryWaitsForTheCoresAnswerOrThirtySeconds) {
  start("123456789");
  FfiModel& model = ffi->ffiModel();
  model.pi.currentDisplay = 1;
  EXPECT_EQ(model.screenshotLabel(), "Take screenshot");
  // The stand-in takes no pictures: its answer is the "screenshot" event with the reason, shown in a box.
  model.takeScreenshot();
  EXPECT_TRUE(model.takingScreenshot.get());
  EXPECT_EQ(model.screenshotLabel(), "Taking screenshot ...");
  model.takeScreenshot();  // a second take while one is under way asks nothing more
  settle();
  const json taken = backdoor->calls_of("session_take_screenshot");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]["args"]["display"], 1);
  EXPECT_FALSE(model.takingScreenshot.get()) << "the answer ends the wait";
  ASSERT_NE(top(), nullptr);
  ffi->dialogManager().dismissAll();
  // A core that never answers: the entry comes back after 30 s.
  backdoor->script("session_take_screenshot", {{"never", true}});
  model.takeScreenshot();
  drive(29900);
  EXPECT_TRUE(model.takingScreenshot.get());
  drive(200);
  EXPECT_FALSE(model.takingScreenshot.get());
  EXPECT_EQ(model.screenshotLabel(), "Take screenshot");
}

}  // namespace
}  // namespace velmora::ui::models
