// The tab list's rules: adding, selecting and removing tabs and the callbacks of each, headless.

#include "velmora/ui/desktop/widgets/desktop_tab_controller.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

// Runs a DesktopTabController without any window: the fixture builds one with callbacks that write
// into a Recorder, and the tests compare the recorded calls and the controller's state with what
// they expect. Time passes only when a test advances the scheduler, so delayed calls can be
// checked to the millisecond. All controllers from one fixture share one Recorder, so a test must
// account for what earlier steps recorded.
struct Recorder {
  std::vector<std::string> selected;
  std::vector<std::pair<int, std::string>> removed;
};

class ControllerTest : public ::testing::Test {
 protected:
  // The scheduler and the recorder are reached through pointers into the fixture, so a controller
  // must not outlive the test. The flag is captured by copy because the controller calls the
  // function after this method has returned.
  std::unique_ptr<DesktopTabController> make(bool incoming_only = false) {
    DesktopTabController::Deps d;
    d.scheduler = &scheduler;
    d.incoming_only = [incoming_only] { return incoming_only; };
    d.outgoing_only = [] { return false; };
    auto c = std::make_unique<DesktopTabController>(DesktopTabType::remoteScreen, std::move(d));
    c->onSelected = [this](const std::string& key) { rec.selected.push_back(key); };
    c->onRemoved = [this](int i, const std::string& key) { rec.removed.emplace_back(i, key); };
    return c;
  }
  static TabInfo tab(const std::string& key) {
    TabInfo t;
    t.key = key;
    t.label = key;
    return t;
  }
  // Clears the recorder last, so that only the calls of the step under test are left in it.
  std::unique_ptr<DesktopTabController> with(const std::vector<std::string>& keys, int selected) {
    auto c = make();
    for (const auto& k : keys) c->add(tab(k));
    c->jumpTo(selected, false);
    rec = {};
    return c;
  }
  std::vector<std::string> keys(const DesktopTabController& c) {
    std::vector<std::string> out;
    for (const auto& t : c.state().tabs) out.push_back(t.key);
    return out;
  }
  runtime::ManualScheduler scheduler;
  Recorder rec;
};

TEST_F(ControllerTest, RemovingMovesTheSelectionByItsRule) {
  struct Case {
    std::vector<std::string> tabs;
    int selected;
    int removed;
    int want_selected;
    const char* why;
  };
  // Traced for A B C D with C (index 2) selected: removing D selects index 1, which is B, although
  // C is still there; removing A shifts C to index 1, so the same tab stays selected.
  const Case cases[] = {
      {{"A", "B", "C", "D"}, 2, 2, 0, "the selected tab that is not the last selects the first"},
      {{"A", "B", "C", "D"}, 2, 3, 1, "removing the last moves one step left"},
      {{"A", "B", "C", "D"}, 2, 0, 1, "removing one before keeps the same tab selected"},
      {{"A", "B", "C", "D", "E"}, 2, 3, 0, "one after the selected that is not the last selects the first"},
      {{"A"}, 0, 0, 0, "the only tab"},
  };
  for (const Case& c : cases) {
    auto controller = with(c.tabs, c.selected);
    const std::string key = c.tabs[static_cast<std::size_t>(c.removed)];
    controller->remove(c.removed);
    EXPECT_EQ(controller->state().selected, c.want_selected) << c.why;
    ASSERT_EQ(rec.removed.size(), 1u) << c.why;
    EXPECT_EQ(rec.removed[0], std::make_pair(c.removed, key)) << c.why;
    if (controller->length() > 0) {
      // The expected index counts in the list after the removal: without A the list is B C D and
      // index 1 names C. Comparing whole vectors also demands exactly one selection call.
      EXPECT_EQ(rec.selected, std::vector<std::string>{keys(*controller)[static_cast<std::size_t>(c.want_selected)]}) << c.why;
    } else {
      EXPECT_TRUE(rec.selected.empty()) << c.why;  // no tab 0 to name
    }
  }
}

TEST_F(ControllerTest, AddingAKnownKeyKeepsTheOldTabAndSelectsIt) {
  auto c = make();
  c->add(tab("A"));
  TabInfo first = tab("B");
  first.label = "first";
  c->add(first);
  c->add(tab("C"));
  TabInfo again = tab("B");
  again.label = "second";
  c->add(again);
  EXPECT_EQ(c->length(), 3);
  // The repeated B selects index 1, moving the selection off C, and its new label is dropped.
  EXPECT_EQ(c->state().selected, 1);
  EXPECT_EQ(c->state().tabs[1].label, "first");
  EXPECT_TRUE(rec.selected.empty());  // add does not notify in an ordinary build

  auto widened = make(/*incoming_only=*/true);
  widened->add(tab("X"));
  // Only X is recorded, since the first controller, sharing this recorder, reported nothing.
  EXPECT_EQ(rec.selected, std::vector<std::string>{"X"});
}

// A selection that fails while a tab is added (the window's reaction to it throws) is logged and swallowed: the tab
// stays in the list and selected, and the caller goes on, whether the tab is new or known already.
TEST_F(ControllerTest, AFailedSelectionWhileAddingIsLoggedAndTheTabStays) {
  std::vector<std::string> logs;
  // Built by hand because make() sets no log and its selection callback does not throw.
  DesktopTabController::Deps d;
  d.scheduler = &scheduler;
  d.incoming_only = [] { return true; };  // add notifies the selection in such a build
  d.log = [&logs](const std::string& line) { logs.push_back(line); };
  DesktopTabController c(DesktopTabType::main, std::move(d));
  c.onSelected = [](const std::string& key) {
    if (key == "Settings") throw std::runtime_error("the window cannot be resized");
  };
  c.add(tab("Home"));
  EXPECT_NO_THROW(c.add(tab("Settings")));
  // The second call meets a key already in the list and fails in the same way, hence two equal log
  // lines but only one Settings tab.
  EXPECT_NO_THROW(c.add(tab("Settings")));
  EXPECT_EQ(keys(c), (std::vector<std::string>{"Home", "Settings"}));
  EXPECT_EQ(c.state().selected, 1);
  EXPECT_EQ(logs, (std::vector<std::string>{"Failed to jumpTo: the window cannot be resized",
                                            "Failed to jumpTo: the window cannot be resized"}));
}

TEST_F(ControllerTest, JumpsStoreAnyIndexAndCallBackOnlyForATab) {
  auto c = with({"A", "B", "C"}, 0);
  // There are three tabs, so index 5 names none: it is accepted and stored, but no selection is
  // reported. A negative index is refused. Code that reads the selected index must therefore check
  // it against the list.
  EXPECT_TRUE(c->jumpTo(5));
  EXPECT_EQ(c->state().selected, 5);
  EXPECT_TRUE(rec.selected.empty());
  EXPECT_FALSE(c->jumpTo(-1));
  EXPECT_FALSE(c->jumpToByKey("nope"));
  EXPECT_TRUE(c->jumpToByKey("B"));
  EXPECT_EQ(rec.selected, std::vector<std::string>{"B"});
  // Starts at -1, an index jumpTo refuses, so it can only mean that no call has come yet. The call
  // arrives at 100 ms, not at 99.
  int deferred = -1;
  c->onDeferredJump = [&](int index) { deferred = index; };
  c->jumpTo(2);
  scheduler.advance(std::chrono::milliseconds(99));
  EXPECT_EQ(deferred, -1);
  scheduler.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(deferred, 2);
  // Reports display 1 for whatever page it is given, so asking for A on display 1 succeeds and on
  // display 0 fails, although the key exists.
  auto display = [](QWidget*) { return std::optional<int>(1); };
  EXPECT_TRUE(c->jumpToByKeyAndDisplay("A", 1, display));
  EXPECT_FALSE(c->jumpToByKeyAndDisplay("A", 0, display));
}

TEST_F(ControllerTest, ClearDropsEverythingWithoutCallbacksAndCloseByThenDoesNothing) {
  auto c = with({"A", "B"}, 1);
  c->clear();
  EXPECT_EQ(c->length(), 0);
  // The old index survives the clearing and now points past the empty list, so the length has to
  // be checked before it is used.
  EXPECT_EQ(c->state().selected, 1);
  // Both forms, without a key and with the key of a tab that is gone, must cope with an empty
  // list.
  c->closeBy();
  c->closeBy(std::string("A"));
  EXPECT_TRUE(rec.selected.empty());
  EXPECT_TRUE(rec.removed.empty());
  EXPECT_EQ(desktopTabTypeText(DesktopTabType::remoteScreen), "DesktopTabType.remoteScreen");
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
