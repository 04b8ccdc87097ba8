// Saving and restoring window geometry against the stand-in core's option store (real configuration files under a
// temporary HOME), with windows that are records and fixed screens.

#include "velmora/ui/utils/window_geometry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_windows.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"

namespace velmora::ui::utils {
namespace {

using testing::FakeMultiWindowService;
using testing::FakeWindowHandle;
using testing::FakeWindowState;
using testing::FixedScreens;

// A round trip through toString and loadFromString must give an equal record, with absent values
// written as null and whole numbers keeping their ".0". The written form matters because the
// reader refuses an integer where a real is expected, so "1280" in place of "1280.0" would make
// the saved record unreadable.
TEST(LastWindowPositionText, WritesRealsAndNullsInOrderAndReadsOnlyThatShape) {
  LastWindowPosition record{1280.0, 720.5, 10.0, std::nullopt, false, std::nullopt};
  EXPECT_EQ(record.toString(),
            R"({"width":1280.0,"height":720.5,"offsetWidth":10.0,"offsetHeight":null,"isMaximized":false,"isFullscreen":null})");
  EXPECT_EQ(LastWindowPosition::loadFromString(record.toString()), record);
  // Python reads the same six keys in the same order, the numbers as floats.
  const auto python = velmora::testing::run_python(
      "import json,sys\n"
      "pairs = json.loads(sys.stdin.read(), object_pairs_hook=lambda p: p)\n"
      "print([(k, type(v).__name__) for k, v in pairs])\n",
      {}, record.toString());
  // Stop here if the Python run failed: its output would then say nothing about the record, and
  // its error text is the useful message.
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(python.out,
            "[('width', 'float'), ('height', 'float'), ('offsetWidth', 'float'), ('offsetHeight', 'NoneType'), "
            "('isMaximized', 'bool'), ('isFullscreen', 'NoneType')]\n");

  struct Bad {
    const char* text;
    const char* why;
  };
  // Each text breaks one rule of the reader: the type of a value, the range of a double (1e999
  // does not fit), complete JSON, or an object at the top. One bad field refuses the whole record
  // rather than loading the rest with a gap.
  const Bad bad[] = {
      {R"({"width":1280})", "an integer is no real"},
      {R"({"width":"1280.0"})", "a text is no real"},
      {R"({"isMaximized":1})", "a number is no flag"},
      {R"([1280.0])", "a list"},
      {R"({"width":1e999})", "out of range"},
      {"{", "cut short"},
      {"null", "no object"},
  };
  for (const Bad& b : bad) {
    std::vector<std::string> logs;
    EXPECT_FALSE(LastWindowPosition::loadFromString(b.text, [&](const std::string& l) { logs.push_back(l); }))
        << b.why;
    // Fatal, because the next line indexes logs[0]. Exactly one line is expected per damaged text,
    // and it quotes that text so the bad record can be recognised in a log.
    ASSERT_EQ(logs.size(), 1u) << b.why;
    EXPECT_TRUE(logs[0].starts_with(std::string("Failed to load LastWindowPosition \"") + b.text + "\" ")) << logs[0];
  }
  // This input also gives no record, but unlike the damaged texts above it leaves the log silent.
  std::vector<std::string> none;
  EXPECT_FALSE(LastWindowPosition::loadFromString("", [&](const std::string& l) { none.push_back(l); }));
  EXPECT_TRUE(none.empty());
  // Unknown keys and missing ones are no fault.
  EXPECT_EQ(LastWindowPosition::loadFromString(R"({"other":1,"height":5.0})")->height, 5.0);
}

// Checks the two adjustments made to a saved record before it is applied: a size is always
// replaced by something usable, while an offset is either accepted or dropped, which leaves the
// caller to centre the window.
TEST(RestoreAdjustments, SizesAndOffsetsAreMadeSafe) {
  struct SizeCase {
    std::optional<double> w, h;
    double want_w, want_h;
  };
  // Width and height are judged separately, so one bad value does not discard the other: 0 by 6480
  // becomes 1280 by 6480, and -5 by 800 becomes 1280 by 800. A value of 1 is still accepted, while
  // 0.5, 7000 and a missing value fall back to 1280 for the width or 720 for the height.
  const SizeCase sizes[] = {{std::nullopt, std::nullopt, 1280, 720}, {0, 6480, 1280, 6480}, {7000, 0.5, 1280, 720},
                            {1, 1, 1, 1},                             {-5, 800, 1280, 800}};
  for (const auto& c : sizes) {
    const WindowSize s = adjustRestoreWindowSize(c.w, c.h);
    EXPECT_EQ(s.width, c.want_w);
    EXPECT_EQ(s.height, c.want_h);
  }
  const std::vector<ScreenInfo> one = {ScreenInfo{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1}};
  // The second screen lies to the right of the first and is lower in height, 800 against 1000, so
  // a top that fits the first screen can be too low for the second.
  const std::vector<ScreenInfo> two = {ScreenInfo{{0, 0, 1600, 1000}, {0, 0, 1600, 1000}, 1},
                                       ScreenInfo{{1600, 0, 2880, 800}, {1600, 0, 2880, 800}, 1}};
  struct OffsetCase {
    double l, t;
    std::vector<ScreenInfo> screens;
    bool kept;
  };
  // At least 10 units of the 1280 by 720 window must stay on a screen. On the 1920 wide screen a
  // left of 1910 leaves 10 and is kept, 1911 leaves 9 and is dropped; at the other side -1270 puts
  // the right edge at 10, -1271 at 9. With two screens, left 2000 falls on the second, so top 795
  // is too near its bottom at 800. Without any screen the same margin applies to a width of 3840:
  // 3830 passes, 3831 does not.
  const OffsetCase offsets[] = {
      {5000, 200, one, false},  {100, 100, one, true},    {1910, 100, one, true},   {1911, 100, one, false},
      {-1270, 100, one, true},  {-1271, 100, one, false}, {2000, 500, two, true},   {2000, 795, two, false},
      {3830, 100, {}, true},    {3831, 100, {}, false},   {-1270, 0, {}, true},     {0, -1, {}, false},
      {1e308, 1e308, one, false},
  };
  for (const auto& c : offsets) {
    // Compares whether an offset came back at all; the returned coordinates themselves are not
    // checked here.
    EXPECT_EQ(adjustRestoreWindowOffset(c.l, c.t, WindowSize{1280, 720}, c.screens).has_value(), c.kept)
        << c.l << "," << c.t << " on " << c.screens.size() << " screens";
  }
  // A valid top alone is not enough: with the left missing there is no position to restore.
  EXPECT_FALSE(adjustRestoreWindowOffset(std::nullopt, 10, WindowSize{1280, 720}, one));
}

// Joins a real WindowGeometry and window manager to the core's option store, while windows,
// screens and time are under the test's control. Tests set up the state of a window, run a save or
// a restore, then look at the stored text, the operations the fake window recorded and the lines
// in logs.
class GeometryTest : public bridge::testing::CoreFixture {
 protected:
  // The order counts: the base fixture comes first, and the manager must exist before
  // make_geometry, which takes its raw pointer. A manager created later would leave the geometry
  // with a null one.
  void SetUp() override {
    CoreFixture::SetUp();
    ParlaneMultiWindowManager::Deps md;
    md.scheduler = &scheduler;
    md.windows = &service;
    manager = std::make_unique<ParlaneMultiWindowManager>(std::move(md));
    screens.list = {ScreenInfo{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1}};
    make_geometry();
  }
  // Most dependencies are callbacks that read the fixture's members when called, so a test may
  // change globals or the main window after SetUp and the geometry sees it without being rebuilt.
  void make_geometry() {
    WindowGeometry::Deps d;
    d.scheduler = &scheduler;
    d.impl = [this] { return impl.get(); };
    d.manager = manager.get();
    // Each call makes a new handle, but they share one FakeWindowState, so what the geometry does
    // through any of them can be read from main_window.
    d.own_window = [this] { return std::make_unique<FakeWindowHandle>(main_window); };
    d.screens = &screens;
    d.state = &state;
    d.globals = [this]() -> const WindowGlobals& { return globals; };
    d.tab_label = [](const std::string& peer) { return peer; };
    d.log = [this](const std::string& line) { logs.push_back(line); };
    geometry = std::make_unique<WindowGeometry>(std::move(d));
  }
  // Gives "?" when the read yields no value, so a failed read cannot pass for an option that is
  // merely unset, which reads as an empty text.
  std::string ui_option(const std::string& key) { return impl->getLocalUiOption(key).value_or("?"); }
  // Settles up to 50 times so that a task needing several rounds can finish, and a stuck one fails
  // instead of hanging. The ASSERT leaves this helper alone: the calling test continues after the
  // failure.
  void run_task(runtime::Task<void> task) {
    for (int i = 0; i < 50 && !task.is_ready(); ++i) settle();
    ASSERT_TRUE(task.is_ready());
  }
  template <class T>
  T run_value(runtime::Task<T> task) {
    return await(task);
  }

  FakeMultiWindowService service{scheduler};
  std::unique_ptr<ParlaneMultiWindowManager> manager;
  FixedScreens screens;
  StateGlobal state;
  WindowGlobals globals;
  std::shared_ptr<FakeWindowState> main_window = std::make_shared<FakeWindowState>();
  // Declared after the manager, screens and state it points to, so it is destroyed before them.
  std::unique_ptr<WindowGeometry> geometry;
  std::vector<std::string> logs;
};

// An unflushed save captures the frame at once but writes 1000 ms later, and a changed capture
// starts that wait again. Here the change comes at 600 ms, so the write is due at 1600 ms, not at
// 1000 ms.
TEST_F(GeometryTest, SavingTheSameGeometryTwiceWritesOnceAndAChangeWritesASecondAfterTheLastCapture) {
  main_window->frame = WindowFrame{100, 50, 1000, 700};
  EXPECT_TRUE(run_value(geometry->saveWindowPosition(WindowType::Main)));
  EXPECT_TRUE(geometry->saveDebounceRunning());
  EXPECT_TRUE(run_value(geometry->saveWindowPosition(WindowType::Main)));
  scheduler.advance(std::chrono::milliseconds(600));
  main_window->frame = WindowFrame{120, 50, 1000, 700};
  EXPECT_TRUE(run_value(geometry->saveWindowPosition(WindowType::Main)));
  // Stops 1 ms short of the new deadline. This step passes the 1000 ms mark of the first capture,
  // so a wait that had not been restarted would already have written.
  scheduler.advance(std::chrono::milliseconds(999));
  settle();
  EXPECT_EQ(ui_option("wm_Main"), "");
  scheduler.advance(std::chrono::milliseconds(1));
  settle();
  EXPECT_EQ(ui_option("wm_Main"), LastWindowPosition({1000.0, 700.0, 120.0, 50.0, false, false}).toString());
  // A single write shows that the first frame, at offset 100, was replaced while it waited and was
  // not stored on its own.
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const std::string& l) { return l.starts_with("Saving frame: "); }),
            1);
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "Saving frame: null: 1000.0/700.0, offset:120.0/50.0, isMaximized:false, isFullscreen:false"),
            logs.end());
  // Nothing changed and nothing pending: even a flush writes nothing.
  logs.clear();
  EXPECT_TRUE(run_value(geometry->saveWindowPosition(WindowType::Main, std::nullopt, true)));
  EXPECT_TRUE(logs.empty());
}

// The frame of a maximised window is not its normal one, so saving takes over the maximised flag
// and leaves the earlier size and offset in place. Otherwise, leaving the maximised state after a
// restore would have no normal frame to return to.
TEST_F(GeometryTest, AMaximisedRemoteWindowKeepsEachPeersOwnNormalFrame) {
  auto sub = std::make_shared<FakeWindowState>();
  sub->maximized = true;
  service.windows[2] = sub;
  ASSERT_TRUE(impl->mainSetPeerUiOptionSync("p1", "wm_RemoteDesktop",
                                            LastWindowPosition({900.0, 600.0, 30.0, 40.0, false, false}).toString()));
  // The window itself is asked which peers it shows and answers with their ids joined by commas;
  // the record is then written for each of them as well as for the kind.
  service.answer = [](const testing::Invocation& call) {
    if (call.method == "get_remote_list") return std::optional<runtime::Reply>(runtime::Reply::success(runtime::Value("p1,p2")));
    return std::optional<runtime::Reply>(runtime::Reply::success());
  };
  // The last argument asks for an immediate write, so the stored options can be read without
  // advancing the clock.
  EXPECT_TRUE(run_value(geometry->saveWindowPosition(WindowType::RemoteDesktop, 2, true)));
  // Peer p1 keeps its own 900 by 600 at 30,40, and the flag alone changes from false to true.
  EXPECT_EQ(impl->mainGetPeerUiOptionSync("p1", "wm_RemoteDesktop").value(),
            LastWindowPosition({900.0, 600.0, 30.0, 40.0, true, false}).toString());
  // A peer without a frame of its own takes the written one (none: the kind had no record).
  EXPECT_EQ(impl->mainGetPeerUiOptionSync("p2", "wm_RemoteDesktop").value(),
            LastWindowPosition({std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, false}).toString());
}

// Follows a record from the store to the window: it is read and parsed, its size and offset are
// adjusted, and then the frame is applied, the window is centred, or nothing is done.
TEST_F(GeometryTest, RestoreCascadesKindRecordsAndPullsOffScreenWindowsBack) {
  ASSERT_TRUE(run_value(impl->setLocalUiOption("wm_RemoteDesktop",
                                               LastWindowPosition({800.0, 600.0, 100.0, 100.0, false, false}).toString())));
  auto sub = std::make_shared<FakeWindowState>();
  service.windows[2] = sub;
  // Peer "p" has no record of its own here, so the one saved for the kind is used.
  EXPECT_TRUE(run_value(geometry->restoreWindowPosition(WindowType::RemoteDesktop, 2, std::string("p"), 1)));
  ASSERT_TRUE(sub->frame);
  // The offset moves by 30 for each display and each window id, so that windows opened from one
  // kind record do not cover each other: 100 + 2 * 30 for window 2 + 1 * 30 for display 1 = 190,
  // on both axes. The size is unchanged.
  EXPECT_EQ(*sub->frame, (WindowFrame{190, 190, 800, 600}));

  // Off screen: the main window is centred at the default size of a damaged width.
  ASSERT_TRUE(run_value(impl->setLocalUiOption("wm_Main",
                                               LastWindowPosition({0.0, 500.0, 5000.0, 200.0, false, false}).toString())));
  EXPECT_TRUE(run_value(geometry->restoreWindowPosition(WindowType::Main)));
  EXPECT_TRUE(main_window->centred);
  // The left of 5000 is beyond the 1920 wide screen, which leads to centring; the stored width of
  // 0 is replaced separately and the usable height of 500 survives.
  EXPECT_EQ(main_window->frame->width, 1280);
  EXPECT_EQ(main_window->frame->height, 500);

  // Off screen, a sub-window is centred and keeps the size it was made with.
  ASSERT_TRUE(run_value(impl->setLocalUiOption("wm_PortForward",
                                               LastWindowPosition({1000.0, 700.0, 5000.0, 200.0, false, false}).toString())));
  auto forward = std::make_shared<FakeWindowState>();
  service.windows[6] = forward;
  EXPECT_TRUE(run_value(geometry->restoreWindowPosition(WindowType::PortForward, 6)));
  // Comparing the whole list also proves that no frame or size was set: the stored 1000 by 700 is
  // dropped and the window stays at 800 by 600.
  EXPECT_EQ(forward->operations, std::vector<std::string>{"center"});
  EXPECT_EQ(*forward->frame, (WindowFrame{0, 0, 800, 600}));

  // A damaged record is ignored: nothing moves.
  ASSERT_TRUE(run_value(impl->setLocalUiOption("wm_FileTransfer", "{\"width\":")));
  auto transfer = std::make_shared<FakeWindowState>();
  service.windows[3] = transfer;
  // False tells the caller that nothing was restored, and the window must not have been touched on
  // the way.
  EXPECT_FALSE(run_value(geometry->restoreWindowPosition(WindowType::FileTransfer, 3)));
  EXPECT_TRUE(transfer->operations.empty());
  EXPECT_FALSE(run_value(geometry->restoreWindowPosition(WindowType::FileTransfer)));
}

// The restore reports success before the window has its final state: maximising or going full
// screen waits 300 ms. Code that reads the state straight after the restore still sees a normal
// window.
TEST_F(GeometryTest, FullScreenAndMaximisedStatesFollowThreeHundredMillisecondsLater) {
  auto sub = std::make_shared<FakeWindowState>();
  service.windows[4] = sub;
  ASSERT_TRUE(run_value(impl->setLocalUiOption("wm_PortForward",
                                               LastWindowPosition({800.0, 600.0, 10.0, 10.0, true, false}).toString())));
  EXPECT_TRUE(run_value(geometry->restoreWindowPosition(WindowType::PortForward, 4)));
  EXPECT_FALSE(sub->maximized);
  scheduler.advance(std::chrono::milliseconds(300));
  settle();
  EXPECT_TRUE(sub->maximized);

  ASSERT_TRUE(run_value(impl->setLocalUiOption("wm_Terminal",
                                               LastWindowPosition({800.0, 600.0, 10.0, 10.0, false, true}).toString())));
  auto terminal = std::make_shared<FakeWindowState>();
  service.windows[5] = terminal;
  EXPECT_TRUE(run_value(geometry->restoreWindowPosition(WindowType::Terminal, 5)));
  scheduler.advance(std::chrono::milliseconds(300));
  settle();
  // Full screen is requested by a call to the window, with the text "true" rather than a boolean
  // as its argument, whereas maximising acts on the window directly.
  ASSERT_EQ(service.calls_of("set_fullscreen").size(), 1u);
  EXPECT_EQ(service.calls_of("set_fullscreen")[0].arguments, runtime::Value("true"));
  EXPECT_EQ(terminal->operations, std::vector<std::string>{});  // the frame is not applied
}

// The variable is looked up at each restore, not once when the geometry is made: the same object
// refuses while it is "1" and restores again after it is changed.
TEST_F(GeometryTest, TheEnvironmentVariableTurnsRestoringOff) {
  ASSERT_TRUE(run_value(impl->setLocalUiOption("wm_Main",
                                               LastWindowPosition({800.0, 600.0, 10.0, 10.0, false, false}).toString())));
  ASSERT_TRUE(impl->mainSetEnv(kDisableRestoreVariable, "1"));
  EXPECT_FALSE(run_value(geometry->restoreWindowPosition(WindowType::Main)));
  // The record is valid, so the variable is the sole reason that the window stays untouched.
  EXPECT_TRUE(main_window->operations.empty());
  ASSERT_TRUE(impl->mainSetEnv(kDisableRestoreVariable, ""));
  EXPECT_TRUE(run_value(geometry->restoreWindowPosition(WindowType::Main)));
}

// Covers the titles, the two ways a screen rectangle is read from outside data, and moving a
// window to such a rectangle before it goes full screen.
TEST_F(GeometryTest, TitlesScreensAndFullScreenOnAScreen) {
  // For the type Terminal the title is the application name alone. A type passed as an argument
  // takes precedence over this current one.
  globals.currentWindowType = WindowType::Terminal;
  EXPECT_EQ(geometry->getWindowName(), "Velmora");
  EXPECT_EQ(geometry->getWindowName(WindowType::ViewCamera), "View Camera - Velmora");
  // The id passes through the tab_label callback, which this fixture lets return the peer
  // unchanged, hence the plain "123".
  EXPECT_EQ(geometry->getWindowNameWithId("123", WindowType::RemoteDesktop), "123 - Remote Desktop - Velmora");

  // The core describes a display by position and size, the result by its four edges: x 1600 with
  // width 1280 gives a right edge of 2880. The reply is limited to one use so that the next script
  // can take its place.
  backdoor->script("main_get_displays", nlohmann::json{{"result", R"([{"x":0,"y":0,"w":1600,"h":1000},{"x":1600,"y":0,"w":1280,"h":800}])"}, {"times", 1}});
  EXPECT_EQ(geometry->getScreenListNotWayland(),
            (std::vector<ScreenRect>{{0, 0, 1600, 1000}, {1600, 0, 2880, 800}}));
  // The second display has a text for x. Reading keeps the display before it instead of discarding
  // the list.
  backdoor->script("main_get_displays", nlohmann::json{{"result", R"([{"x":0,"y":0,"w":10,"h":10},{"x":"a"}])"}});
  EXPECT_EQ(geometry->getScreenListNotWayland().size(), 1u);

  runtime::Value map = runtime::Value::map({{"screen_rect", runtime::Value::map({{"l", 1600.0}, {"t", 0.0}, {"r", 2880.0}, {"b", 800.0}})}});
  const auto rect = WindowGeometry::parseParamScreenRect(map);
  ASSERT_TRUE(rect);
  // These two globals say which window the geometry is running in, so the move below goes to
  // sub-window 6 and not to the main window.
  globals.currentWindowType = WindowType::RemoteDesktop;
  globals.currentWindowId = 6;
  auto sub = std::make_shared<FakeWindowState>();
  service.windows[6] = sub;
  bool asked_fullscreen = false;
  state.applyFullscreen = [&](bool on) { asked_fullscreen = on; };
  run_task(geometry->tryMoveToScreenAndSetFullscreen(rect));
  // The window is first made small and set 30 inside the target screen's top left corner, 1600 +
  // 30 and 0 + 30. Full screen then applies to the screen the window is on, so the move has to
  // come first.
  EXPECT_EQ(*sub->frame, (WindowFrame{1630, 30, 600, 400}));
  // As with a restore, full screen follows 300 ms after the move. It goes through the shared
  // state, which calls applyFullscreen and hides the tab bar.
  scheduler.advance(std::chrono::milliseconds(300));
  EXPECT_TRUE(state.fullscreen.get());
  EXPECT_TRUE(asked_fullscreen);
  EXPECT_FALSE(state.showTabBar.get());
  // Already there in full screen: nothing more.
  sub->operations.clear();
  run_task(geometry->tryMoveToScreenAndSetFullscreen(rect));
  EXPECT_TRUE(sub->operations.empty());
}


// A write made now (a flush, as closing does) that the core refuses fails with the core's error, so that the caller
// can say whose save failed; the window's peers are still written, and the next write stores the record.
TEST_F(GeometryTest, AFlushTheCoreRefusesFailsWithTheCoresError) {
  auto remote = std::make_shared<FakeWindowState>();
  remote->frame = WindowFrame{40, 50, 900, 650};
  service.windows[11] = remote;
  service.answer = [](const testing::Invocation& call) {
    return std::optional<runtime::Reply>(call.method == "get_remote_list" ? runtime::Reply::success(runtime::Value("q"))
                                                                         : runtime::Reply::success());
  };
  // Limited to one refusal, so the first write of the kind's record fails and the later one
  // reaches the store.
  backdoor->script("set_local_ui_option",
                   {{"error", {{"code", "READ_ONLY"}, {"message", "store is read-only"}}}, {"times", 1}});
  auto refused_write = run_value(geometry->saveWindowPosition(WindowType::RemoteDesktop, 11, true));
  // Fatal, because the error read next exists only in a failed result.
  ASSERT_FALSE(refused_write);
  EXPECT_EQ(refused_write.error().message, "store is read-only");
  EXPECT_EQ(ui_option("wm_RemoteDesktop"), "");
  // The peer's record is stored although the kind's was refused just before: the failure is kept
  // and returned after the peers are done, not at once.
  EXPECT_EQ(impl->mainGetPeerUiOptionSync("q", "wm_RemoteDesktop").value(),
            LastWindowPosition({900.0, 650.0, 40.0, 50.0, false, false}).toString());
  // Moving the window by 1 gives a record that differs from the refused one, so the expected
  // offset of 41 can come from this second save alone.
  remote->frame = WindowFrame{41, 50, 900, 650};
  EXPECT_TRUE(run_value(geometry->saveWindowPosition(WindowType::RemoteDesktop, 11, true)));
  EXPECT_EQ(ui_option("wm_RemoteDesktop"), LastWindowPosition({900.0, 650.0, 41.0, 50.0, false, false}).toString());
}

// Bringing windows forward, a session window's first place, the screens a sub-window learns from the main window,
// rebuilding every window, and the logged refusals of saving and restoring.
TEST_F(GeometryTest, WindowsOnTopFirstPlacesScreensFromTheMainWindowAndRebuilds) {
  // The main window, minimised: restored, shown, focused and counted as shown.
  main_window->minimized = true;
  // Without an id the call means the main window. Restore comes before show and focus because the
  // window is minimised.
  run_task(geometry->windowOnTop());
  EXPECT_EQ(main_window->operations, (std::vector<std::string>{"restore", "show", "focus"}));
  // The main window is counted under id 0, the same id to which messages for it are sent below.
  EXPECT_EQ(manager->shownWindowIds, std::set<WindowId>{0});
  // A sub-window: focused and shown by its controller, and the main window is told it is shown.
  auto sub = std::make_shared<FakeWindowState>();
  service.windows[4] = sub;
  logs.clear();
  run_task(geometry->windowOnTop(4));
  settle();
  EXPECT_EQ(sub->operations, (std::vector<std::string>{"focus", "show"}));
  ASSERT_EQ(service.calls_of("show").size(), 1u);
  // The receiver is the main window, 0, and the argument names the window that was shown, 4.
  // Swapping the two would tell the sub-window instead.
  EXPECT_EQ(service.calls_of("show")[0].id, 0);
  EXPECT_EQ(service.calls_of("show")[0].arguments, runtime::Value::map({{"id", runtime::Value(WindowId{4})}}));
  EXPECT_EQ(logs, std::vector<std::string>{"Bring window '4' on top"});

  // A new connection restores the peer's own record (no cascade by window id, only by display) into a window
  // without sessions; a window that already holds one keeps its place.
  ASSERT_TRUE(impl->mainSetPeerUiOptionSync("p", "wm_RemoteDesktop",
                                            LastWindowPosition({700.0, 500.0, 100.0, 100.0, false, false}).toString()));
  struct FirstPlace {
    std::size_t preSessionCount;
    std::optional<std::int64_t> display;
    std::optional<WindowFrame> frame;
  };
  // With no earlier session the peer's record applies: at 100,100 without a display, and at 100 +
  // 2 * 30 = 160 for display 2. Window id 5 adds nothing here, unlike with a kind record. With one
  // session already open the window keeps its initial 0,0 at 800 by 600.
  const FirstPlace places[] = {
      {0, std::nullopt, WindowFrame{100, 100, 700, 500}},
      {0, 2, WindowFrame{160, 160, 700, 500}},
      {1, std::nullopt, WindowFrame{0, 0, 800, 600}},
  };
  for (const FirstPlace& c : places) {
    // A new window for each case, so a frame set by the case before cannot make this one pass.
    auto remote = std::make_shared<FakeWindowState>();
    service.windows[5] = remote;
    run_task(geometry->setNewConnectWindowFrame(5, "p", c.preSessionCount, WindowType::RemoteDesktop, c.display,
                                                std::nullopt));
    EXPECT_EQ(remote->frame, c.frame) << c.preSessionCount;
  }

  // Nothing saved for the kind: logged, and the window stays where the system put it.
  logs.clear();
  auto transfer = std::make_shared<FakeWindowState>();
  service.windows[6] = transfer;
  EXPECT_FALSE(run_value(geometry->restoreWindowPosition(WindowType::FileTransfer, 6)));
  EXPECT_TRUE(transfer->operations.empty());
  EXPECT_EQ(logs, std::vector<std::string>{"No window position saved, trying to center the window."});
  // A sub-window kind without its id, and a window whose frame cannot be read, are not saved.
  struct Refused {
    std::optional<WindowId> id;
    const char* log;
  };
  // Makes the frame unreadable, which the second case below needs; the first case is refused
  // earlier, for its missing id.
  transfer->exists = false;
  const Refused refused[] = {{std::nullopt, "Error: windowId cannot be null when saving positions for sub window"},
                             {6, "Failed to get frame of window 6, it may be hidden"}};
  for (const Refused& c : refused) {
    logs.clear();
    // Both refusals still return success: having no frame to save is logged, not treated as an
    // error. A failed result is what a write refused by the core gives.
    EXPECT_TRUE(run_value(geometry->saveWindowPosition(WindowType::FileTransfer, c.id, true)));
    EXPECT_EQ(logs, std::vector<std::string>{c.log});
  }
  EXPECT_EQ(ui_option("wm_FileTransfer"), "");

  // A sub-window on Wayland learns the screens from the main window's "get_screen_list": the frame of each
  // element, up to the first one it cannot read.
  globals.currentDesktopType = DesktopType::remote;
  struct ScreenCase {
    const char* reply;
    std::vector<ScreenRect> screens;
    const char* log;  // the start of the line logged, or none
  };
  // The top of 25 in visibleFrame must not appear in the result, since frame is what counts. The
  // second reply shows that whole numbers are accepted here, unlike in a saved position, and that
  // visibleFrame may be missing. The third is no complete JSON and gives an empty list with one
  // log line.
  const ScreenCase screen_cases[] = {
      {R"([{"frame":{"l":0.0,"t":0.0,"r":1600.0,"b":1000.0},"visibleFrame":{"l":0.0,"t":25.0,"r":1600.0,"b":1000.0},"scaleFactor":2.0},)"
       R"({"frame":{"l":1600.0,"t":0.0,"r":2880.0,"b":800.0},"visibleFrame":{"l":1600.0,"t":0.0,"r":2880.0,"b":800.0},"scaleFactor":1.0}])",
       {{0, 0, 1600, 1000}, {1600, 0, 2880, 800}}, nullptr},
      {R"([{"frame":{"l":0,"t":0,"r":10,"b":10}},{"frame":{"l":"a"}}])", {{0, 0, 10, 10}}, "Failed to parse screenList: "},
      {"[", {}, "Failed to parse screenList: "},
  };
  for (const ScreenCase& c : screen_cases) {
    service.calls.clear();
    logs.clear();
    service.answer = [&](const testing::Invocation& call) {
      return std::optional<runtime::Reply>(call.method == "get_screen_list" ? runtime::Reply::success(runtime::Value(c.reply))
                                                                            : runtime::Reply::success());
    };
    EXPECT_EQ(run_value(geometry->getScreenListWayland()), c.screens) << c.reply;
    // One request for each lookup, sent to the main window, 0. The count is fatal because the next
    // lines index the first call.
    ASSERT_EQ(service.calls_of("get_screen_list").size(), 1u);
    EXPECT_EQ(service.calls_of("get_screen_list")[0].id, 0);
    EXPECT_EQ(service.calls_of("get_screen_list")[0].arguments, runtime::Value(""));
    if (c.log) {
      ASSERT_EQ(logs.size(), 1u) << c.reply;
      EXPECT_TRUE(logs[0].starts_with(c.log)) << logs[0];
    } else {
      EXPECT_TRUE(logs.empty()) << c.reply;
    }
  }
  // The main window reads its own screens (their frames) and asks no one.
  globals.currentDesktopType = DesktopType::main;
  service.calls.clear();
  EXPECT_EQ(run_value(geometry->getScreenListWayland()), (std::vector<ScreenRect>{{0, 0, 1920, 1080}}));
  EXPECT_TRUE(service.calls.empty());

  // Rebuilding every window: this one (none to rebuild yet, which is logged), then "rebuild" to every sub-window.
  logs.clear();
  service.calls.clear();
  // The sub-windows to rebuild come from this list and in its order. Windows 4, 5 and 6 from the
  // steps above are still in service.windows but not listed here, and the check below expects no
  // call to them.
  service.order = {7, 8};
  service.windows[7] = std::make_shared<FakeWindowState>();
  service.windows[8] = std::make_shared<FakeWindowState>();
  // The missing callback for this window is logged and does not stop the messages to the
  // sub-windows.
  geometry->reloadAllWindows();
  settle();
  EXPECT_EQ(logs, std::vector<std::string>{"reload current window failed, global BuildContext does not exist"});
  std::vector<WindowId> rebuilt;
  for (const auto& call : service.calls_of("rebuild")) rebuilt.push_back(call.id);
  EXPECT_EQ(rebuilt, (std::vector<WindowId>{7, 8}));
  int roots = 0;
  // Once a callback is set, reloading the current window runs it exactly once.
  geometry->set_rebuild_root([&] { ++roots; });
  geometry->reloadCurrentWindow();
  EXPECT_EQ(roots, 1);
}

}  // namespace
}  // namespace velmora::ui::utils
