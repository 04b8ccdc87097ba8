// The display wakelock's holders and switch in both modes, and the notification of every window.

#include "velmora/ui/utils/wakelock_manager.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "fake_windows.hpp"
#include "velmora/ui/utils/multi_window_manager.hpp"

namespace velmora::ui::utils {
namespace {

struct Options {
  bool product = true;
  bool allow = false;
  bool keep_awake_local = false;
  std::vector<bool> switches;
  bool refused = false;  // the platform refused the last switch on
};

WakelockManager make(Options& o, ParlaneMultiWindowManager* manager = nullptr) {
  WakelockManager::Deps d;
  d.uses_display_preference = [&o] { return o.product; };
  d.global_bool_option = [&o](const std::string& key) { return key == "allow-display-wakelock" && o.allow; };
  d.local_bool_option = [&o](const std::string& key) {
    return key == "keep-awake-during-outgoing-sessions" && o.keep_awake_local;
  };
  d.keep_awake = [&o](bool on) {
    o.switches.push_back(on);
    o.refused = false;
  };
  d.keep_awake_on = [&o] { return !o.switches.empty() && o.switches.back() && !o.refused; };
  d.manager = manager;
  return WakelockManager(std::move(d));
}

TEST(WakelockManagerTest, ProductModeFollowsThePreferenceOnlyWhileASessionHoldsIt) {
  Options o;
  WakelockManager w = make(o);
  o.allow = true;
  w.refreshDisplayPreference();
  EXPECT_TRUE(o.switches.empty());  // no session open
  w.enable("s1");
  w.enable("s2");
  EXPECT_EQ(o.switches, std::vector<bool>{true});
  o.allow = false;
  w.refreshDisplayPreference();
  EXPECT_EQ(o.switches, (std::vector<bool>{true, false}));
  w.disable("s1");
  w.disable("s2");
  EXPECT_EQ(o.switches, (std::vector<bool>{true, false}));  // closing later changes nothing
}

TEST(WakelockManagerTest, UpstreamModeAsksTheLocalOptionAndIgnoresThePreference) {
  Options o;
  o.product = false;
  o.allow = true;
  WakelockManager w = make(o);
  w.enable("s1");
  EXPECT_TRUE(o.switches.empty());
  o.keep_awake_local = true;
  w.enable("s1");
  w.enable("s2");
  w.refreshDisplayPreference();
  EXPECT_EQ(o.switches, std::vector<bool>{true});
  w.disable("s1");
  w.disable("s2");
  EXPECT_EQ(o.switches, (std::vector<bool>{true, false}));
}

// The platform refused to keep the display awake: the window has not switched it on, so the next wish (a session's
// enable, a change of the preference) switches it on again, and the last session leaving switches nothing off.
// Before, the refused switch counted as applied and nothing asked again while the sessions stayed open.
TEST(WakelockManagerTest, ARefusedSwitchCountsAsOffAndTheNextWishAsksAgain) {
  struct Case {
    const char* name;
    bool product;
    std::function<void(WakelockManager&)> next_wish;
  };
  const Case cases[] = {
      {"product, the preference re-read", true, [](WakelockManager& w) { w.refreshDisplayPreference(); }},
      {"product, another session", true, [](WakelockManager& w) { w.enable("s2"); }},
      {"upstream, another session", false, [](WakelockManager& w) { w.enable("s2"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.product = c.product;
    o.allow = true;
    o.keep_awake_local = true;
    WakelockManager w = make(o);
    w.enable("s1");
    ASSERT_EQ(o.switches, std::vector<bool>{true});
    EXPECT_TRUE(w.applied());
    o.refused = true;
    EXPECT_FALSE(w.applied());
    c.next_wish(w);
    EXPECT_EQ(o.switches, (std::vector<bool>{true, true}));
    EXPECT_TRUE(w.applied());
    o.refused = true;
    w.disable("s1");
    w.disable("s2");
    EXPECT_EQ(o.switches, (std::vector<bool>{true, true})) << "nothing to switch off";
    EXPECT_FALSE(w.applied());
  }
}

TEST(WakelockManagerTest, AWindowThatDoesNotAnswerDoesNotHoldUpTheOthers) {
  runtime::ManualScheduler scheduler;
  testing::FakeMultiWindowService service(scheduler);
  ParlaneMultiWindowManager::Deps md;
  md.scheduler = &scheduler;
  md.windows = &service;
  ParlaneMultiWindowManager manager(std::move(md));
  for (int i = 0; i < 3; ++i) (void)testing::run(scheduler, service.createWindow("{}"));
  service.answer = [](const testing::Invocation& call) -> std::optional<runtime::Reply> {
    if (call.id == 2) return std::nullopt;
    return runtime::Reply::success();
  };
  Options o;
  WakelockManager w = make(o, &manager);
  auto task = w.notifyDisplayPreferenceChanged();
  scheduler.run_pending();
  EXPECT_EQ(service.calls_of("allow-display-wakelock").size(), 3u);
  EXPECT_FALSE(task.is_ready());
  scheduler.advance(std::chrono::milliseconds(1000));
  EXPECT_TRUE(task.is_ready());
}

}  // namespace
}  // namespace velmora::ui::utils
