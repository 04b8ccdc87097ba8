// Held keys and their release on a manual clock against the display-system stand-in: the 360 s rule, the key-ups
// posted through the injector (read back as delivered events), keys that name nothing, and the once-per-process
// release at close.
#include "service/server/input_service.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "service/quillon/keyboard_injector.hpp"
#include "stand_in_machine.hpp"
#include "velmora/log/capture.hpp"

namespace service::server {
namespace {

using namespace std::chrono_literals;
namespace ds = service::display_system;

class HeldKeys : public service::testing::StandInMachine {
 protected:
  void SetUp() override {
    StandInMachine::SetUp();
    reset_input_service();
    ds::backdoor::clear_events();
  }
  void TearDown() override {
    reset_input_service();
    StandInMachine::TearDown();
  }
  // A release job runs on the main queue and its posted event goes through the main queue once more.
  static void settle() {
    ds::backdoor::drain_main_queue();
    ds::backdoor::drain_main_queue();
  }
  // The key codes of the key-ups that reached the machine, in order.
  static std::vector<std::uint16_t> key_ups() {
    settle();
    std::vector<std::uint16_t> codes;
    for (const auto& event : ds::backdoor::delivered_events()) {
      EXPECT_EQ(event.type, ds::EventType::KeyUp);
      EXPECT_EQ(event.source_user_data, quillon::kInjectedEventMark);
      codes.push_back(event.key_code);
    }
    return codes;
  }

  velmora::async::ManualClock clock_;
  velmora::log::ScopedLogCapture logs_;
};

TEST_F(HeldKeys, ReleasedAfterThreeHundredSixtySeconds) {
  record_key_state(HeldKey::code(1), true, clock_);  // Alt
  clock_.advance(100ms);
  record_key_state(HeldKey::code(27), true, clock_);  // Return
  clock_.advance(kStuckKeyTimeout - 100ms - 1ms);
  release_stuck_keys(false, clock_);
  EXPECT_EQ(held_keys().size(), 2u);
  EXPECT_TRUE(key_ups().empty());

  clock_.advance(1ms);  // Alt has been down for exactly 360 s
  release_stuck_keys(false, clock_);
  EXPECT_EQ(held_keys(), std::vector<HeldKey>{HeldKey::code(27)});
  EXPECT_EQ(key_ups(), std::vector<std::uint16_t>{58});

  // Pressing again renews the time; releasing removes it without a key-up.
  clock_.advance(50s);
  record_key_state(HeldKey::code(27), true, clock_);
  clock_.advance(kStuckKeyTimeout - 1s);
  release_stuck_keys(false, clock_);
  EXPECT_EQ(held_keys().size(), 1u);
  record_key_state(HeldKey::code(27), false, clock_);
  EXPECT_TRUE(held_keys().empty());
  settle();
  ds::backdoor::clear_events();
  release_stuck_keys(true, clock_);
  EXPECT_TRUE(key_ups().empty());
}

TEST_F(HeldKeys, ATimeInTheFutureIsNotElapsed) {
  velmora::async::ManualClock later;
  later.advance(kStuckKeyTimeout * 2);
  record_key_state(HeldKey::code(8), true, later);
  release_stuck_keys(false, clock_);
  EXPECT_EQ(held_keys().size(), 1u);
  release_stuck_keys(true, clock_);
  EXPECT_TRUE(held_keys().empty());
  EXPECT_EQ(key_ups(), std::vector<std::uint16_t>{53});  // Escape
}

TEST_F(HeldKeys, WhatEachKeyCodeReleases) {
  struct Case {
    std::uint64_t number;
    std::optional<std::uint16_t> key_up;  // none: only removed from the record
  };
  const Case cases[] = {
      {45, 58},                           // the second Alt entry
      {76, std::nullopt},                 // names nothing
      {0, std::nullopt},                  // names nothing
      {9998, std::nullopt},               // names nothing
      {9999 + 97, 0},                     // "a" on the US layout
      {9999 + '5', 23},                   // a digit takes the fixed table
      {9999 + 0xD800, 0xFFFF},            // not a scalar value: U+0000, which no key types
      {43, 0xFFFF},                       // Cancel has no key code, a key-up is posted all the same
      {11, 103},                          // F11
      {75, 61},                           // RightAlt
  };
  for (const auto& c : cases) {
    ds::backdoor::clear_events();
    record_key_state(HeldKey::code(c.number), true, clock_);
    release_stuck_keys(true, clock_);
    EXPECT_TRUE(held_keys().empty()) << c.number;
    const auto ups = key_ups();
    if (c.key_up) {
      EXPECT_EQ(ups, std::vector<std::uint16_t>{*c.key_up}) << c.number;
    } else {
      EXPECT_TRUE(ups.empty()) << c.number;
    }
  }
  EXPECT_TRUE(logs_.contains("Fixed Layout('a') timeout"));
  EXPECT_TRUE(logs_.contains("Fixed Alt timeout"));
}

TEST_F(HeldKeys, DeviceKeysGoThroughTheSimulatorWhichPostsNothingHere) {
  const rdev::RawKey raw{rdev::RawKeySystem::MacKeyCode, 0x31};
  EXPECT_EQ(rdev::RawKey::from_bytes(raw.bytes()), raw);
  record_key_state(HeldKey::device_key(raw), true, clock_);
  record_key_state(HeldKey::code(1), true, clock_);
  release_stuck_keys(true, clock_);
  EXPECT_TRUE(held_keys().empty());
  // The simulator's post location is never set in the service: only the injector's key-up arrives.
  EXPECT_EQ(key_ups(), std::vector<std::uint16_t>{58});
}

TEST_F(HeldKeys, KeyUpsCarryTheInjectorsFlags) {
  constexpr std::uint64_t kCommand = 0x100000;
  quillon::with_keyboard_injector([](quillon::KeyboardInjector& injector) { injector.modifier_flags = kCommand; });
  record_key_state(HeldKey::code(9), true, clock_);
  release_stuck_keys(true, clock_);
  settle();
  quillon::with_keyboard_injector([](quillon::KeyboardInjector& injector) { injector.modifier_flags = 0; });
  auto events = ds::backdoor::delivered_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].key_code, 122);  // F1
  EXPECT_EQ(events[0].flags, kCommand);
  EXPECT_EQ(events[0].source_state_id, static_cast<std::int64_t>(ds::EventSourceState::CombinedSession));
}

TEST_F(HeldKeys, AtCloseEverythingOnceAndLogged) {
  fix_key_down_timeout_at_exit();
  EXPECT_TRUE(key_ups().empty());
  EXPECT_TRUE(logs_.contains(velmora::log::Level::Info, "fix_key_down_timeout_at_exit"));
  // A second call in the same process does nothing, even with keys held.
  logs_.clear();
  record_key_state(HeldKey::code(1), true, clock_);
  fix_key_down_timeout_at_exit();
  EXPECT_FALSE(logs_.contains("fix_key_down_timeout_at_exit"));
  EXPECT_EQ(held_keys().size(), 1u);
  EXPECT_TRUE(key_ups().empty());
}

}  // namespace
}  // namespace service::server
