// The remote page's keyboard context on a recording host: no widget, the host's flags set by each case.
#include "velmora/ui/desktop/pages/keyboard_context.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace velmora::ui::desktop::pages {
namespace {

class RecordingHost final : public KeyboardContextHost {
 public:
  bool focused_flag = true;
  bool full_screen = false;
  bool selected = true;
  bool shown = true;
  bool blocked = false;
  bool relative = false;
  bool keyboard = true;
  bool view_only = false;
  bool camera = false;
  bool mac_peer = false;
  std::string source = "Input source 1";
  bool key_focus = false;
  // The focus node takes a requested focus at once (as a widget of an active window does).
  bool focus_follows_request = true;
  KeyboardContext* context = nullptr;

  std::vector<std::string> calls;  // enter/leave, forget, entered, refresh
  std::vector<bool> routes;        // each route sync's grab
  std::deque<std::function<void()>> frames;
  std::deque<std::function<void()>> soon_steps;
  std::vector<std::string> lines;

  bool windowFocusedFlag() const override { return focused_flag; }
  void setWindowFocusedFlag(bool f) override { focused_flag = f; }
  bool fullScreenFlag() const override { return full_screen; }
  void setFullScreenFlag(bool on) override { full_screen = on; }
  bool selectedTab() const override { return selected; }
  bool pageShown() const override { return shown; }
  bool middleBlocked() const override { return blocked; }
  bool relativeMouseMode() const override { return relative; }
  bool keyboardPermitted() const override { return keyboard; }
  bool viewOnly() const override { return view_only; }
  bool cameraView() const override { return camera; }
  bool peerIsMacOs() const override { return mac_peer; }
  std::string readInputSource() override { return source; }
  bool hasKeyFocus() const override { return key_focus; }
  void requestKeyFocus() override {
    calls.push_back("focus");
    if (!focus_follows_request) return;
    key_focus = true;
    if (context != nullptr) context->focusChanged(true);
  }
  void dropKeyFocus() override {
    calls.push_back("unfocus");
    key_focus = false;
    if (context != nullptr) context->focusChanged(false);
  }
  void enterOrLeave(bool enter) override { calls.push_back(enter ? "enter" : "leave"); }
  void forgetHeldKeys() override { calls.push_back("forget"); }
  void tellSessionEntered() override { calls.push_back("entered"); }
  void syncCommandRoute(bool grab) override { routes.push_back(grab); }
  void inputWindowFocus() override { calls.push_back("windowFocus"); }
  void inputWindowBlur() override { calls.push_back("windowBlur"); }
  void refreshVideo() override { calls.push_back("refresh"); }
  void afterFrame(std::function<void()> step) override { frames.push_back(std::move(step)); }
  void soon(std::function<void()> step) override { soon_steps.push_back(std::move(step)); }
  void log(const std::string& line) override { lines.push_back(line); }

  void runFrames() {
    while (!frames.empty()) {
      auto step = std::move(frames.front());
      frames.pop_front();
      step();
    }
  }
  void runSoon() {
    while (!soon_steps.empty()) {
      auto step = std::move(soon_steps.front());
      soon_steps.pop_front();
      step();
    }
  }
  int count(const std::string& call) const {
    int n = 0;
    for (const std::string& c : calls) n += c == call ? 1 : 0;
    return n;
  }
};

struct Fixture {
  RecordingHost host;
  KeyboardContext context;
  explicit Fixture(bool product = true, AppLifecycle lifecycle = AppLifecycle::resumed)
      : context(host, product, lifecycle) {
    host.context = &context;
  }
  // The pointer came over the picture and the page holds the keyboard.
  void grab() {
    context.pointerEntered();
    ASSERT_TRUE(context.keyboardGrabbed());
  }
};

// Each condition of the grab on its own keeps the keyboard from the session; with all of them met it grabs.
TEST(KeyboardContextTest, EveryConditionOfTheGrabIsNeeded) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> spoil;
  };
  const std::vector<Case> cases = {
      {"all met", [](Fixture&) {}},
      {"window not focused", [](Fixture& f) { f.host.focused_flag = false; }},
      {"another tab selected", [](Fixture& f) { f.host.selected = false; }},
      {"picture covered", [](Fixture& f) { f.host.blocked = true; }},
      {"input given away", [](Fixture& f) { f.context.release(true); }},
      {"app inactive", [](Fixture& f) { f.context.lifecycleChanged(AppLifecycle::inactive); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.spoil(f);
    f.host.calls.clear();
    // A hover enters with "allowInactiveLifecycle"; the plain sync after it decides without it.
    f.context.pointerLeft();
    f.context.pointerEntered();
    f.context.sync();
    const bool expected = std::string(c.name) == "all met";
    EXPECT_EQ(f.context.keyboardGrabbed(), expected);
    EXPECT_EQ(f.host.key_focus, expected);
  }
}

// The grab follows the pointer: entering grabs and tells the input model, leaving lets go and drops the focus;
// the Command-key route hears the same each time.
TEST(KeyboardContextTest, ThePointerOverThePictureDecidesAndTheRouteFollows) {
  Fixture f;
  EXPECT_FALSE(f.context.keyboardGrabbed());
  f.context.pointerEntered();
  EXPECT_TRUE(f.context.pointerOverImage());
  EXPECT_TRUE(f.context.keyboardGrabbed());
  EXPECT_EQ(f.host.count("enter"), 1) << ::testing::PrintToString(f.host.calls);
  ASSERT_FALSE(f.host.routes.empty());
  EXPECT_TRUE(f.host.routes.back());
  f.context.pointerLeft();
  EXPECT_FALSE(f.context.keyboardGrabbed());
  EXPECT_FALSE(f.host.key_focus);
  EXPECT_EQ(f.host.count("leave"), 1);
  EXPECT_FALSE(f.host.routes.back());
  // A focus request that is not granted yet grabs nothing until the focus arrives.
  f.host.focus_follows_request = false;
  f.context.pointerEntered();
  EXPECT_FALSE(f.context.keyboardGrabbed());
  f.host.key_focus = true;
  f.context.focusChanged(true);
  EXPECT_TRUE(f.context.keyboardGrabbed()) << "the pending grab completes with the focus";
}

// A second tab never grabs while it is not the selected one; once selected, the tab-list change grabs on a later
// turn when the pointer is over its picture.
TEST(KeyboardContextTest, AnUnselectedTabNeverGrabsAndGrabsOnceSelected) {
  Fixture f;
  f.host.selected = false;
  f.context.pointerEntered();
  f.context.pointerPressed();
  f.context.periodicCheck();
  EXPECT_FALSE(f.context.keyboardGrabbed());
  EXPECT_FALSE(f.host.key_focus);
  f.host.selected = true;
  f.context.tabListChanged();
  EXPECT_FALSE(f.context.keyboardGrabbed()) << "the sync waits for a later turn";
  f.host.runSoon();
  EXPECT_TRUE(f.context.keyboardGrabbed());
  // Deselected again: let go at once.
  f.host.selected = false;
  f.context.tabListChanged();
  EXPECT_FALSE(f.context.keyboardGrabbed());
  EXPECT_TRUE(f.host.soon_steps.empty());
}

// Blur releases the keyboard and the flag blocks grabbing until the user comes back; a press in a blurred window
// logs the unexpected status and grabs.
TEST(KeyboardContextTest, BlurReleasesUntilTheUserComesBack) {
  Fixture f;
  f.grab();
  f.context.windowBlurred();
  EXPECT_FALSE(f.context.keyboardGrabbed());
  EXPECT_TRUE(f.context.keyboardReleased());
  EXPECT_FALSE(f.host.focused_flag);
  EXPECT_EQ(f.host.count("windowBlur"), 1);
  f.context.periodicCheck();
  EXPECT_FALSE(f.context.keyboardGrabbed());
  f.context.pointerPressed();
  ASSERT_EQ(f.host.lines.size(), 1u);
  EXPECT_EQ(f.host.lines[0], "Unexpected status: onPointerDown is triggered while the remote window is in blur status");
  EXPECT_TRUE(f.context.keyboardGrabbed()) << "a press sets the window focused and grabs";
  // Window focus brings the keyboard back with the pointer still over the picture.
  f.context.windowBlurred();
  f.context.windowFocused();
  EXPECT_TRUE(f.context.keyboardGrabbed());
  // Minimise: the pointer counts as gone.
  f.context.windowMinimised();
  EXPECT_FALSE(f.context.pointerOverImage());
  EXPECT_FALSE(f.context.keyboardGrabbed());
}

// Full-screen changes restore the keyboard after a frame, only the newest restore runs, and the lifecycle can cancel
// a pending one for good.
TEST(KeyboardContextTest, FullScreenRecoveryRunsOnlyTheNewestTokenOnce) {
  struct Case {
    const char* name;
    bool pointer_over;
    bool focused;
    bool selected;
    bool blocked;
    bool restores;
  };
  const std::vector<Case> cases = {
      {"pointer over, all clear", true, true, true, false, true},
      {"pointer outside", false, true, true, false, false},
      {"window not focused", true, false, true, false, false},
      {"tab not selected", true, true, false, false, false},
      {"picture covered", true, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.pointer_over) f.grab();
    // The change released the keyboard (as the window's focus loss during the transition does).
    f.context.focusChanged(false);
    f.host.key_focus = false;
    f.host.focused_flag = c.focused;
    f.host.selected = c.selected;
    f.host.blocked = c.blocked;
    f.context.enteredFullScreen();
    EXPECT_TRUE(f.host.full_screen);
    f.context.leftFullScreen();
    EXPECT_FALSE(f.host.full_screen);
    ASSERT_EQ(f.host.frames.size(), 2u);
    f.host.calls.clear();
    f.host.runFrames();
    EXPECT_EQ(f.context.keyboardGrabbed(), c.restores);
    // The first frame's token was stale: the input model was entered at most once.
    EXPECT_LE(f.host.count("enter"), 1);
    EXPECT_FALSE(f.context.recovery().pending().has_value());
  }
  // A change to paused cancels the pending restore; back to resumed does not bring it back.
  Fixture f;
  f.grab();
  f.context.focusChanged(false);
  f.host.key_focus = false;
  f.context.enteredFullScreen();
  f.context.lifecycleChanged(AppLifecycle::paused);
  EXPECT_FALSE(f.context.recovery().pending().has_value());
  f.context.lifecycleChanged(AppLifecycle::resumed);
  f.host.calls.clear();
  f.host.runFrames();
  EXPECT_EQ(f.host.count("enter"), 0) << ::testing::PrintToString(f.host.calls);
  // A hidden app: the restore waits for a lifecycle change to inactive or resumed, which schedules it again.
  Fixture g;
  g.grab();
  g.context.focusChanged(false);
  g.host.key_focus = false;
  g.context.enteredFullScreen();
  g.context.lifecycleChanged(AppLifecycle::hidden);
  g.host.runFrames();
  EXPECT_FALSE(g.context.keyboardGrabbed());
  ASSERT_TRUE(g.context.recovery().pending().has_value());
  g.context.lifecycleChanged(AppLifecycle::resumed);
  g.host.runFrames();
  EXPECT_TRUE(g.context.keyboardGrabbed());
}

// In full screen a window that regains focus with the pointer outside the picture takes the keyboard back (the
// pointer counts as over it again).
TEST(KeyboardContextTest, FocusInFullScreenReentersThePicture) {
  Fixture f;
  f.host.full_screen = true;
  f.context.windowBlurred();
  f.context.windowFocused();
  EXPECT_FALSE(f.context.keyboardGrabbed()) << "the pointer is outside";
  f.host.runFrames();
  EXPECT_TRUE(f.context.pointerOverImage());
  EXPECT_TRUE(f.context.keyboardGrabbed());
  // Relative mouse mode takes the picture at once instead.
  Fixture r;
  r.host.relative = true;
  r.host.full_screen = true;
  r.context.windowFocused();
  EXPECT_TRUE(r.context.keyboardGrabbed());
  EXPECT_EQ(r.host.count("windowFocus"), 1);
  EXPECT_TRUE(r.host.frames.empty()) << "no full-screen restore in relative mode";
}

// A tab-drag pause gives the keyboard back when the pointer returns; a hand-over release never does.
TEST(KeyboardContextTest, APauseComesBackAndAHandOverDoesNot) {
  Fixture f;
  f.grab();
  f.context.release(false);
  EXPECT_FALSE(f.context.keyboardGrabbed());
  EXPECT_FALSE(f.host.key_focus);
  EXPECT_FALSE(f.context.inputSuppressed());
  f.context.pointerLeft();
  f.context.pointerEntered();
  EXPECT_TRUE(f.context.keyboardGrabbed());
  f.context.release(true);
  f.context.release(false);
  EXPECT_TRUE(f.context.inputSuppressed()) << "a later pause does not undo a hand-over";
  f.context.pointerLeft();
  f.context.pointerEntered();
  f.context.pointerPressed();
  f.context.windowFocused();
  EXPECT_FALSE(f.context.keyboardGrabbed());
  EXPECT_FALSE(f.context.textInputEnabled());
}

// A changed input source forgets the held keys; while grabbed it re-enters the session in the core.
TEST(KeyboardContextTest, AChangedInputSourceForgetsHeldKeys) {
  Fixture f;
  f.grab();
  f.host.calls.clear();
  f.context.periodicCheck();
  EXPECT_TRUE(f.host.calls.empty()) << ::testing::PrintToString(f.host.calls);
  f.host.source = "Input source 2";
  f.context.periodicCheck();
  EXPECT_EQ(f.host.calls, (std::vector<std::string>{"forget", "entered"}));
  // A press under "Input source 2" does not reassert the grab.
  f.host.calls.clear();
  f.context.pointerPressed();
  EXPECT_EQ(f.host.count("enter"), 0);
  f.host.source = "Input source 1";
  f.host.calls.clear();
  f.context.pointerPressed();
  EXPECT_EQ(f.host.calls, (std::vector<std::string>{"forget", "enter"}));
}

// The product's key gate and text input: each closes with its own condition; outside the product every key passes.
TEST(KeyboardContextTest, TheProductsKeyGateAndTextInput) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    bool keys;
    bool text;
  };
  const std::vector<Case> cases = {
      {"grabbed", [](Fixture&) {}, true, true},
      {"keyboard not permitted", [](Fixture& f) { f.host.keyboard = false; }, false, false},
      {"view-only", [](Fixture& f) { f.host.view_only = true; }, true, false},
      {"camera view", [](Fixture& f) { f.host.camera = true; }, true, false},
      {"page hidden", [](Fixture& f) { f.host.shown = false; }, false, false},
      {"picture covered", [](Fixture& f) { f.host.blocked = true; }, false, false},
      {"pointer outside, focus kept", [](Fixture& f) {
         f.host.focus_follows_request = true;
         f.context.pointerLeft();
         f.host.key_focus = true;
       }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.grab();
    c.change(f);
    EXPECT_EQ(f.context.rawKeyAllowed(), c.keys);
    EXPECT_EQ(f.context.textInputEnabled(), c.text);
  }
  Fixture plain(/*product=*/false);
  plain.host.keyboard = false;
  EXPECT_TRUE(plain.context.rawKeyAllowed());
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
