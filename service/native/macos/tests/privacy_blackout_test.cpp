// Privacy mode's blackout against the stand-in's displays and taps: every display black and local input dropped,
// the service's own input let through, everything undone on failure and on turning off, displays that come and go
// while it is on, a turn-off whose tables cannot all go back, and the monitor that blacks displays out again
// within 5 seconds of a change.
#include <chrono>
#include <functional>

#include "service/display_system/dispatch.hpp"
#include "service/display_system/displays.hpp"
#include "service/macos/exports.hpp"
#include "service/macos/privacy_blackout.hpp"
#include "stand_in_machine.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/log/capture.hpp"

namespace service::macos {
namespace {

namespace ds = service::display_system;
using service::testing::display_entry;
using service::testing::mode_entry;
using namespace std::chrono_literals;

const nlohmann::json kOwnTable = {{"red", {0.0, 0.25, 0.5, 1.0}}, {"green", {0.0, 0.25, 0.5, 1.0}},
                                  {"blue", {0.0, 0.375, 0.625, 0.875}}};
const nlohmann::json kBlack = {{"red", {0, 0, 0, 0}}, {"green", {0, 0, 0, 0}}, {"blue", {0, 0, 0, 0}}};

class PrivacyBlackout : public service::testing::StandInMachine {
 protected:
  void SetUp() override {
    StandInMachine::SetUp();
    for (int id : {1, 2}) {
      auto display = display_entry(id, nlohmann::json::array({mode_entry(1, 1440, 900, 1440, 900)}), 1, (id - 1) * 1440);
      display["gamma"] = kOwnTable;
      add_display(display);
    }
    ds::backdoor::clear_events();
  }
  void TearDown() override {
    MacSetPrivacyMode(0);
    ds::set_dispatch_clock(nullptr);
    StandInMachine::TearDown();
  }
  nlohmann::json gamma(int id) {
    const nlohmann::json now = state();
    for (const auto& display : now["displays"]) {
      if (display["id"] == id) return display["gamma"];
    }
    return "no display";
  }
  static ds::Event key(std::int64_t user_data, std::int64_t source_state) {
    ds::Event event;
    event.type = ds::EventType::KeyDown;
    event.key_code = 0;
    event.source_user_data = user_data;
    event.source_state_id = source_state;
    return event;
  }
  velmora::log::ScopedLogCapture logs_;
};

TEST_F(PrivacyBlackout, BlacksOutEveryDisplayAndDropsOnlyLocalInput) {
  ASSERT_TRUE(MacSetPrivacyMode(1));
  EXPECT_EQ(gamma(1), kBlack);
  EXPECT_EQ(gamma(2), kBlack);
  auto view = privacy_blackout_view();
  EXPECT_TRUE(view.active);
  EXPECT_TRUE(view.tap_installed);
  EXPECT_EQ(view.saved_tables, 2u);

  ds::backdoor::post_hardware_event(key(0, 1));                      // the local keyboard
  ds::event_system().post(key(100, 0));                              // the service's own input, marked
  ds::event_system().post(key(0, static_cast<std::int64_t>(ds::EventSourceState::Private)));  // a private source
  ds::event_system().post(key(0, 1));                                // HID state without the mark
  ds::backdoor::drain_main_queue();
  EXPECT_EQ(ds::backdoor::dropped_events().size(), 2u);
  ASSERT_EQ(ds::backdoor::delivered_events().size(), 2u);
  EXPECT_EQ(ds::backdoor::delivered_events()[0].source_user_data, 100);

  // On while on: true, the first saved tables are kept.
  ASSERT_TRUE(MacSetPrivacyMode(1));
  EXPECT_EQ(privacy_blackout_view().saved_tables, 2u);

  ASSERT_TRUE(MacSetPrivacyMode(0));
  EXPECT_EQ(gamma(1), nullptr);  // the system's own colours (the ColorSync restore after the saved tables)
  EXPECT_EQ(ds::backdoor::taps_in_main_run_loop(), 0u);
  EXPECT_FALSE(privacy_blackout_view().active);
  ASSERT_TRUE(MacSetPrivacyMode(0));  // off while off
}

// The list of online displays is read whole: a machine with more than 32 goes black on every one of them.
TEST_F(PrivacyBlackout, EveryDisplayGoesBlackHoweverManyThereAre) {
  for (int id = 3; id <= 34; ++id) {
    auto display = display_entry(id, nlohmann::json::array({mode_entry(1, 800, 600, 800, 600)}), 1, 1440.0 * id);
    display["uuid"] = "00000000-0000-0000-0000-0000000000" + std::to_string(id);
    display["gamma"] = kOwnTable;
    add_display(display);
  }
  ASSERT_TRUE(MacSetPrivacyMode(1));
  for (int id = 1; id <= 34; ++id) EXPECT_EQ(gamma(id), kBlack) << "display " << id;
  EXPECT_EQ(privacy_blackout_view().saved_tables, 34u);
  // One of them beyond the 32nd that cannot go black fails the turn-on, as any other would.
  ASSERT_TRUE(MacSetPrivacyMode(0));
  set_display(34, "gamma", kOwnTable);
  set_fault(34, "gamma_write_fails");
  EXPECT_FALSE(MacSetPrivacyMode(1));
  EXPECT_TRUE(logs_.contains("MacSetPrivacyMode: Failed to blackout all displays (33/34 succeeded)"));
}

TEST_F(PrivacyBlackout, NoDisplayMeansOnlyTheTap) {
  change([](nlohmann::json& s) { s["displays"] = nlohmann::json::array(); });
  ASSERT_TRUE(MacSetPrivacyMode(1));
  EXPECT_TRUE(privacy_blackout_view().tap_installed);
  EXPECT_EQ(ds::backdoor::taps_in_main_run_loop(), 1u);
}

// One display that cannot go black fails the whole turn-on: nobody is shown a black screen next to a visible one.
TEST_F(PrivacyBlackout, ADisplayThatStaysVisibleFailsAndUndoesEverything) {
  struct Case {
    const char* fault;
    const char* log;
  };
  const Case cases[] = {
      {"gamma_write_fails", "MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)"},
      {"gamma_read_fails", "MacSetPrivacyMode: Failed to get gamma table for display 2"},
      {"zero_capacity", "MacSetPrivacyMode: Display 2 (UUID: 00000000-0000-0000-0000-000000000002) has zero gamma"},
      {"no_uuid", "MacSetPrivacyMode: Failed to get UUID for display 2, privacy mode requires all displays"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    logs_.clear();
    if (std::string(c.fault) == "zero_capacity") {
      set_display(2, "gamma_capacity", 0);
    } else {
      set_fault(2, c.fault);
    }
    EXPECT_FALSE(MacSetPrivacyMode(1));
    EXPECT_TRUE(logs_.contains(c.log));
    if (std::string(c.fault) == "gamma_write_fails") {
      // Display 2's table cannot be written back either: every display gets its system colours.
      EXPECT_TRUE(logs_.contains("Some displays failed to restore gamma during cleanup"));
      EXPECT_EQ(gamma(1), nullptr);
    } else {
      EXPECT_EQ(gamma(1), kOwnTable);
    }
    EXPECT_NE(gamma(2), kBlack);
    auto view = privacy_blackout_view();
    EXPECT_FALSE(view.active);
    EXPECT_FALSE(view.tap_installed);
    EXPECT_EQ(view.saved_tables, 0u);
    set_display(2, "faults", nlohmann::json::array());
    set_display(2, "gamma_capacity", 4);
    set_display(1, "gamma", kOwnTable);
    set_display(2, "gamma", kOwnTable);
  }
  change([](nlohmann::json& s) { s["faults"] = {"tap_refused"}; });
  EXPECT_FALSE(MacSetPrivacyMode(1));
  EXPECT_TRUE(logs_.contains("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled."));
  EXPECT_EQ(gamma(1), kOwnTable);
}

// Turning off where a saved table cannot go back: a display that refuses the write fails the turn-off (the
// system's own colours are put back on every display all the same), one that went offline is passed over; in
// both cases the tap and the display watch go, and privacy mode can be turned on again.
TEST_F(PrivacyBlackout, TurningOffWhereATableCannotGoBack) {
  struct Case {
    const char* name;
    std::function<void()> make;
    bool turned_off;
    const char* log;
  };
  const Case cases[] = {
      {"the write is refused", [&] { set_fault(2, "gamma_write_fails"); }, false,
       "Failed to restore gamma for display (ID: 2, UUID: 00000000-0000-0000-0000-000000000002, error: "},
      {"the display went offline", [&] { set_display(2, "online", false); }, true,
       "Display with UUID 00000000-0000-0000-0000-000000000002 no longer online, skipping gamma restore"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    ASSERT_TRUE(MacSetPrivacyMode(1));
    ASSERT_EQ(gamma(2), kBlack);
    c.make();
    EXPECT_EQ(MacSetPrivacyMode(0), c.turned_off);
    EXPECT_TRUE(logs_.contains(c.log));
    EXPECT_EQ(gamma(1), nullptr);  // the ColorSync restore follows the saved tables in every case
    auto view = privacy_blackout_view();
    EXPECT_FALSE(view.active);
    EXPECT_FALSE(view.tap_installed);
    EXPECT_EQ(view.saved_tables, 0u);
    EXPECT_EQ(ds::backdoor::taps_in_main_run_loop(), 0u);
    // Off is off: a further turn-off has nothing left to do.
    EXPECT_TRUE(MacSetPrivacyMode(0));
    // Back to a machine of two good displays: privacy mode turns on again and blacks out both.
    set_display(2, "faults", nlohmann::json::array());
    set_display(2, "online", true);
    set_display(1, "gamma", kOwnTable);
    set_display(2, "gamma", kOwnTable);
    ASSERT_TRUE(MacSetPrivacyMode(1));
    EXPECT_EQ(gamma(1), kBlack);
    EXPECT_EQ(gamma(2), kBlack);
    ASSERT_TRUE(MacSetPrivacyMode(0));
    set_display(1, "gamma", kOwnTable);
    set_display(2, "gamma", kOwnTable);
  }
}

// A list of online displays that cannot be read names no display to black out: privacy mode is not on while
// every screen stays visible, and the tap and the display watch go again.
TEST_F(PrivacyBlackout, AnUnreadableDisplayListFailsAndUndoesEverything) {
  change([](nlohmann::json& s) { s["faults"] = {"online_list_fails"}; });
  EXPECT_FALSE(MacSetPrivacyMode(1));
  EXPECT_TRUE(logs_.contains(
      "MacSetPrivacyMode: Failed to get the online display list, privacy mode requires all displays"));
  auto view = privacy_blackout_view();
  EXPECT_FALSE(view.active);
  EXPECT_FALSE(view.tap_installed);
  EXPECT_EQ(ds::backdoor::taps_in_main_run_loop(), 0u);
  change([](nlohmann::json& s) { s["faults"] = nlohmann::json::array(); });
  EXPECT_EQ(gamma(1), kOwnTable);
  EXPECT_EQ(gamma(2), kOwnTable);
  // Once the list can be read again, turning on works as usual.
  ASSERT_TRUE(MacSetPrivacyMode(1));
  EXPECT_EQ(gamma(1), kBlack);
  EXPECT_EQ(gamma(2), kBlack);
}

TEST_F(PrivacyBlackout, DisplaysAddedWhileOn) {
  ASSERT_TRUE(MacSetPrivacyMode(1));
  auto third = display_entry(3, nlohmann::json::array({mode_entry(1, 800, 600, 800, 600)}), 1, 2880);
  third["gamma"] = kOwnTable;
  add_display(third);
  ds::backdoor::notify_reconfiguration(3, ds::kReconfigurationBegin);  // the begin phase is passed over
  ds::backdoor::notify_reconfiguration(3, ds::kReconfigurationAdd);
  ds::backdoor::drain_main_queue();
  EXPECT_EQ(gamma(3), kBlack);
  EXPECT_TRUE(privacy_blackout_view().monitor_scheduled);
  EXPECT_TRUE(logs_.contains("Display 3 added during privacy mode, applying blackout"));

  // One without a UUID ends privacy mode on the main queue shortly after.
  auto fourth = display_entry(4, nlohmann::json::array({mode_entry(1, 800, 600, 800, 600)}), 1, 3680);
  fourth["faults"] = {"no_uuid"};
  add_display(fourth);
  ds::backdoor::notify_reconfiguration(4, ds::kReconfigurationAdd);
  ds::backdoor::drain_main_queue();
  ds::backdoor::drain_main_queue();  // the deferred shutdown was queued by the callback
  EXPECT_TRUE(logs_.contains("Privacy mode shutdown requested: Failed to get UUID for newly added display"));
  EXPECT_TRUE(logs_.contains("Executing deferred privacy mode shutdown"));
  auto view = privacy_blackout_view();
  EXPECT_FALSE(view.active);
  EXPECT_FALSE(view.tap_installed);
  EXPECT_NE(gamma(1), kBlack);
  EXPECT_NE(gamma(3), kBlack);
}

// An added display whose table cannot be read ends privacy mode with its one line saying so.
TEST_F(PrivacyBlackout, AnAddedDisplayWithoutReadableTableEndsPrivacyMode) {
  ASSERT_TRUE(MacSetPrivacyMode(1));
  auto third = display_entry(3, nlohmann::json::array({mode_entry(1, 800, 600, 800, 600)}), 1, 2880);
  third["faults"] = {"gamma_read_fails"};
  add_display(third);
  ds::backdoor::notify_reconfiguration(3, ds::kReconfigurationAdd);
  ds::backdoor::drain_main_queue();
  ds::backdoor::drain_main_queue();
  std::vector<std::string> lines;
  for (const auto& record : logs_.records()) {
    if (record.message.starts_with("DisplayReconfigurationCallback: Failed to get gamma table")) {
      lines.push_back(record.message);
    }
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("DisplayReconfigurationCallback: Failed to get gamma table for display 3 (UUID: "));
  EXPECT_TRUE(lines[0].ends_with("), exiting privacy mode")) << lines[0];
  EXPECT_TRUE(logs_.contains("Privacy mode shutdown requested: Failed to get gamma table for newly added display"));
  EXPECT_FALSE(privacy_blackout_view().active);
  EXPECT_NE(gamma(1), kBlack);
}

TEST_F(PrivacyBlackout, TheMonitorBlacksOutAgainForFiveSeconds) {
  velmora::async::ManualClock clock;
  ds::set_dispatch_clock(&clock);
  ASSERT_TRUE(MacSetPrivacyMode(1));
  ds::backdoor::notify_reconfiguration(1, ds::kReconfigurationSetMode);
  ds::backdoor::drain_main_queue();
  EXPECT_TRUE(logs_.contains("Starting blackout monitor: after display mode change"));
  // The system put the display's own colours back after the mode change.
  set_display(1, "gamma", nullptr);
  clock.advance(200ms);
  ds::backdoor::drain_main_queue();
  EXPECT_EQ(gamma(1), kBlack);
  EXPECT_TRUE(logs_.contains("Gamma was restored by system, reapplying blackout"));
  for (int tick = 0; tick < 30; ++tick) {
    clock.advance(200ms);
    ds::backdoor::drain_main_queue();
  }
  EXPECT_TRUE(logs_.contains("Blackout monitoring period ended"));
  EXPECT_FALSE(privacy_blackout_view().monitor_scheduled);
  // After the window, a restored table stays restored until the next change.
  set_display(1, "gamma", nullptr);
  clock.advance(1s);
  ds::backdoor::drain_main_queue();
  EXPECT_EQ(gamma(1), nullptr);
}

TEST_F(PrivacyBlackout, ATapTheSystemDisabledIsEnabledAgain) {
  ASSERT_TRUE(MacSetPrivacyMode(1));
  ds::backdoor::disable_taps(ds::EventType::TapDisabledByTimeout);
  ds::backdoor::drain_main_queue();
  EXPECT_TRUE(logs_.contains("EventTap was disabled by timeout, re-enabling"));
  ds::backdoor::post_hardware_event(key(0, 1));
  ds::backdoor::drain_main_queue();
  EXPECT_EQ(ds::backdoor::dropped_events().size(), 1u);
}

TEST_F(PrivacyBlackout, TurnsOnAndOffFromTheMainQueueItself) {
  bool on = false, off = false;
  ds::main_queue().sync([&] { on = MacSetPrivacyMode(1); });
  ds::main_queue().sync([&] { off = MacSetPrivacyMode(0); });
  EXPECT_TRUE(on);
  EXPECT_TRUE(off);
}

}  // namespace
}  // namespace service::macos
